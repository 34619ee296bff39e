#include "intake/web_server_thread.h"

#include "foundation/clock.h"
#include "foundation/km_logger.h"
#include "intake/http_reply.h"
#include "intake/http_request_head.h"
#include "platform/loopback_socket.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QJsonValue>
#include <QLocale>
#include <QVariant>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <stdexcept>

namespace km {

namespace {

// The ports that an intake of this process holds, from before its bind until its listening
// socket is closed. A new intake on the same port waits for the previous one's close, so a
// restart right after a stop binds instead of finding the port taken.
std::mutex ports_mutex;
std::condition_variable port_released;
std::set<int> ports_in_use;
// A previous intake that does not end in this time was never stopped; binding is tried anyway
// and its failure reported.
constexpr std::chrono::seconds PORT_HANDOVER_LIMIT{1};

// A failure of one POST request; its text goes to the log and into the 400 reply.
class RequestError : public std::runtime_error
{
public:
    explicit RequestError(const QString &text)
        : std::runtime_error(text.toStdString())
    {
    }
};

// Thrown when stop() cuts a request short: the connection is dropped without a reply.
struct RequestAbandoned
{
};

QString text_of(const char *what)
{
    return QString::fromUtf8(what);
}

// Empty as the browser page's script means it: no value, null, false, zero, an empty text,
// array or object. A text of blanks is not empty.
bool is_empty_value(const QJsonValue &value)
{
    switch (value.type()) {
    case QJsonValue::Bool:
        return !value.toBool();
    case QJsonValue::Double:
        return value.toDouble() == 0.0;
    case QJsonValue::String:
        return value.toString().isEmpty();
    case QJsonValue::Array:
        return value.toArray().isEmpty();
    case QJsonValue::Object:
        return value.toObject().isEmpty();
    case QJsonValue::Null:
    case QJsonValue::Undefined:
        break;
    }
    return true;
}

// A JSON text unchanged, a whole number in decimal digits, any other number in its shortest
// exact form, true as "true", an array or object as compact JSON.
QString text_form(const QJsonValue &value)
{
    switch (value.type()) {
    case QJsonValue::String:
        return value.toString();
    case QJsonValue::Double:
        if (value.toVariant().typeId() == QMetaType::LongLong) {
            return QString::number(value.toInteger());
        }
        return QString::number(value.toDouble(), 'g', QLocale::FloatingPointShortest);
    case QJsonValue::Bool:
        return value.toBool() ? QStringLiteral("true") : QStringLiteral("false");
    case QJsonValue::Array:
        return QString::fromUtf8(QJsonDocument(value.toArray()).toJson(QJsonDocument::Compact));
    case QJsonValue::Object:
        return QString::fromUtf8(QJsonDocument(value.toObject()).toJson(QJsonDocument::Compact));
    case QJsonValue::Null:
    case QJsonValue::Undefined:
        break;
    }
    return QString();
}

HttpFields json_reply_fields()
{
    return {{"Content-type", "application/json"}, {"Access-Control-Allow-Origin", "*"}};
}

QByteArray json_reply(int status, const QString &state, const QString &message)
{
    return http_reply(status, json_reply_fields(),
                      json_ascii_object({{QStringLiteral("status"), state},
                                         {QStringLiteral("message"), message}}),
                      local_now());
}

// The server's own reply to a request it cannot take (no body).
QByteArray refusal_reply(int status)
{
    return http_reply(status, {{"Connection", "close"}}, QByteArray(), local_now());
}

// One request on one connection: reads its head, dispatches by method and answers.
// Runs on the intake thread; throws SocketError when the client has gone and
// RequestAbandoned when a stop cuts a wait short.
class RequestHandler final
{
public:
    RequestHandler(WebServerThread &thread,
                   platform::TcpConnection &connection,
                   const platform::WakeSignal &wake)
        : thread_(thread)
        , connection_(connection)
        , wake_(wake)
    {
    }

    void handle()
    {
        while (head_.status() == HttpRequestHead::Status::Incomplete) {
            const qsizetype before = received_.size();
            if (connection_.read_some(received_, thread_.idle_timeout_ms(), wake_)
                    != platform::WaitResult::Ready
                || received_.size() == before) {
                return; // silent, gone or stopped: dropped without a reply
            }
            head_.feed(received_);
        }
        switch (head_.status()) {
        case HttpRequestHead::Status::UnknownMethod:
            return send(refusal_reply(501));
        case HttpRequestHead::Status::TooLarge:
            return send(refusal_reply(431));
        case HttpRequestHead::Status::Malformed:
            return send(refusal_reply(400));
        default:
            break; // complete, or a Content-Length that is not a number: dispatch by method
        }
        if (head_.method() == "OPTIONS") {
            do_OPTIONS();
        } else if (head_.method() == "POST") {
            do_POST();
        } else {
            send(refusal_reply(501));
        }
    }

private:
    void send(const QByteArray &reply)
    {
        connection_.write_all(reply, thread_.idle_timeout_ms(), wake_);
    }

    void do_OPTIONS()
    {
        send(http_reply(204,
                        {{"Access-Control-Allow-Origin", "*"},
                         {"Access-Control-Allow-Methods", "POST, OPTIONS"},
                         {"Access-Control-Allow-Headers", "Content-Type"}},
                        QByteArray(), local_now()));
    }

    void do_POST()
    {
        if (head_.target() != "/print") {
            return send(http_reply(404, {}, QByteArray(), local_now()));
        }
        try {
            accept_number(read_body());
            send(json_reply(200, QStringLiteral("ok"), QStringLiteral("Номер получен")));
        } catch (const std::exception &error) {
            const QString text = text_of(error.what());
            log_event(QStringLiteral("!!! WEB_SERVER: Ошибка обработки POST запроса: ") + text);
            send(json_reply(400, QStringLiteral("error"), text));
        }
    }

    // Exactly the declared number of bytes after the head.
    QByteArray read_body()
    {
        if (head_.status() == HttpRequestHead::Status::BadLength) {
            throw RequestError(QStringLiteral("Content-Length is not a whole number"));
        }
        const QByteArray declared = head_.field("Content-Length");
        if (declared.isNull()) {
            throw RequestError(QStringLiteral("Content-Length header is missing"));
        }
        bool ok = false;
        const qint64 length = declared.trimmed().toLongLong(&ok);
        if (!ok) {
            throw RequestError(QStringLiteral("Content-Length is not a whole number: ")
                               + QString::fromLatin1(declared));
        }
        if (length < 0 || length > WebServerThread::MAX_BODY_BYTES) {
            throw RequestError(QStringLiteral("Content-Length %1 is outside 0..%2")
                                   .arg(length)
                                   .arg(WebServerThread::MAX_BODY_BYTES));
        }
        QByteArray body = received_.mid(head_.body_offset());
        while (body.size() < length) {
            const qsizetype before = body.size();
            const platform::WaitResult waited =
                connection_.read_some(body, thread_.idle_timeout_ms(), wake_);
            if (waited == platform::WaitResult::Woken) {
                throw RequestAbandoned();
            }
            if (waited == platform::WaitResult::TimedOut) {
                throw RequestError(QStringLiteral("timed out waiting for the request body"));
            }
            if (body.size() == before) {
                throw RequestError(QStringLiteral("connection closed before the whole body"));
            }
        }
        body.truncate(static_cast<qsizetype>(length));
        return body;
    }

    // Checks the body, logs the number and hands it on; the emission comes before any byte
    // of the reply is written.
    void accept_number(const QByteArray &body)
    {
        QJsonParseError parse_error{};
        const QJsonDocument document = QJsonDocument::fromJson(body, &parse_error);
        if (parse_error.error != QJsonParseError::NoError) {
            throw RequestError(QStringLiteral("invalid JSON: %1 at offset %2")
                                   .arg(parse_error.errorString())
                                   .arg(parse_error.offset));
        }
        if (!document.isObject()) {
            throw RequestError(QStringLiteral("the JSON value is not an object"));
        }
        const QJsonObject object = document.object();
        const QJsonValue number = object.value(QStringLiteral("cell_number"));
        const QJsonValue barcode_value = object.value(QStringLiteral("barcode"));
        const QString barcode =
            is_empty_value(barcode_value) ? QStringLiteral(" ") : text_form(barcode_value);
        if (is_empty_value(number)) {
            throw RequestError(QStringLiteral("Ключ 'cell_number' не найден в JSON"));
        }
        const QString number_text = text_form(number);
        log_event(QStringLiteral("WEB_SERVER: Получен номер '") + escaped_for_log(number_text)
                  + QStringLiteral("', ШК: '") + escaped_for_log(barcode) + QStringLiteral("'"));
        emit thread_.number_received(number_text, barcode);
    }

    WebServerThread &thread_;
    platform::TcpConnection &connection_;
    const platform::WakeSignal &wake_;
    HttpRequestHead head_;
    QByteArray received_;
};

} // namespace

QString escaped_for_log(const QString &text)
{
    QString out;
    out.reserve(text.size());
    for (const QChar ch : text) {
        if (ch.unicode() < 0x20) {
            out += QStringLiteral("\\u")
                   + QString::number(ch.unicode(), 16).rightJustified(4, QLatin1Char('0'));
        } else {
            out += ch;
        }
    }
    return out;
}

WebServerThread::WebServerThread(int port, QObject *parent)
    : QThread(parent)
    , port_(port)
    , wake_(std::make_unique<platform::WakeSignal>())
{
}

WebServerThread::~WebServerThread()
{
    // Never destroy a running thread: an owner that forgot stop() still gets a quiet end.
    request_end();
    wait();
}

void WebServerThread::stop()
{
    log_event(QStringLiteral("WEB_SERVER: Получена команда на остановку сервера."));
    running_.store(false);
    request_end();
}

void WebServerThread::request_end()
{
    stop_requested_.store(true);
    wake_->raise();
    {
        const std::lock_guard<std::mutex> lock(ports_mutex);
    }
    port_released.notify_all();
}

bool WebServerThread::take_port()
{
    std::unique_lock<std::mutex> lock(ports_mutex);
    port_released.wait_for(lock, PORT_HANDOVER_LIMIT, [this] {
        return ports_in_use.count(port_) == 0 || stop_requested_.load();
    });
    if (stop_requested_.load()) {
        return false;
    }
    holds_port_ = ports_in_use.insert(port_).second;
    return true;
}

void WebServerThread::release_port()
{
    if (!holds_port_) {
        return;
    }
    holds_port_ = false;
    {
        const std::lock_guard<std::mutex> lock(ports_mutex);
        ports_in_use.erase(port_);
    }
    port_released.notify_all();
}

void WebServerThread::run()
{
    try {
        if (!take_port()) {
            log_event(QStringLiteral("WEB_SERVER: Сервер штатно остановлен."));
            return;
        }
        httpd_ = std::make_unique<platform::TcpListener>(port_);
        log_event(QStringLiteral("WEB_SERVER: Сервер запущен на порту ") + QString::number(port_));
        running_.store(true);
        while (running_.load() && !stop_requested_.load()) {
            serve_step();
        }
        // A stop that came while the port was being bound cleared the flag too early.
        running_.store(false);
        // Closed here, on the intake thread, so that a new intake can bind the port as soon as
        // this thread has finished.
        httpd_->close();
        log_event(QStringLiteral("WEB_SERVER: Сервер штатно остановлен."));
    } catch (const platform::SocketError &error) {
        log_event(QStringLiteral("!!! WEB_SERVER: Ошибка запуска сервера (возможно, порт занят): ")
                  + text_of(error.what()));
        emit error_occurred(QStringLiteral("Не удалось запустить сервер на порту ")
                            + QString::number(port_)
                            + QStringLiteral(". Возможно, он уже занят другой программой."));
    } catch (const std::exception &error) {
        log_event(QStringLiteral("!!! WEB_SERVER: Критическая ошибка в потоке сервера: ")
                  + text_of(error.what()));
        emit error_occurred(QStringLiteral("Критическая ошибка сервера: ") + text_of(error.what()));
    } catch (...) {
        const QString text = QStringLiteral("неизвестная ошибка");
        log_event(QStringLiteral("!!! WEB_SERVER: Критическая ошибка в потоке сервера: ") + text);
        emit error_occurred(QStringLiteral("Критическая ошибка сервера: ") + text);
    }
    // A server that failed is not left holding the port until a stop comes.
    if (httpd_) {
        httpd_->close();
    }
    release_port();
}

void WebServerThread::serve_step()
{
    // A connection already waiting is taken at once; only an empty queue is waited on.
    std::unique_ptr<platform::TcpConnection> connection = httpd_->accept();
    if (!connection) {
        if (httpd_->wait_for_connection(SERVE_STEP_MS, *wake_) != platform::WaitResult::Ready) {
            return;
        }
        connection = httpd_->accept();
        if (!connection) {
            return;
        }
    }
    try {
        RequestHandler handler(*this, *connection, *wake_);
        handler.handle();
        connection->finish();
    } catch (const platform::SocketError &) {
        // The client has gone; its connection ends here and the loop goes on.
    } catch (const RequestAbandoned &) {
    }
}

} // namespace km
