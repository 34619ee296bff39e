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

#include <stdexcept>

namespace km {

namespace {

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

// Received text must not be able to start a line of its own or fake one in the log: control
// characters are written as \u escapes there (the values handed on stay unchanged).
QString escaped_for_log(const QString &text)
{
    QString out;
    out.reserve(text.size());
    for (const QChar ch : text) {
        if (ch.unicode() < 0x20) {
            out += QStringLiteral("\\u") +
                   QString::number(ch.unicode(), 16).rightJustified(4, QLatin1Char('0'));
        } else {
            out += ch;
        }
    }
    return out;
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

} // namespace

WebServerThread::WebServerThread(int port, QObject *parent)
    : QThread(parent)
    , port_(port)
    , wake_(std::make_unique<platform::WakeSignal>())
{
}

WebServerThread::~WebServerThread()
{
    // Never destroy a running thread: an owner that forgot stop() still gets a quiet end.
    stop_requested_.store(true);
    wake_->raise();
    wait();
}

void WebServerThread::stop()
{
    log_event(QStringLiteral("WEB_SERVER: Получена команда на остановку сервера."));
    running_.store(false);
    stop_requested_.store(true);
    wake_->raise();
}

void WebServerThread::run()
{
    try {
        if (stop_requested_.load()) {
            log_event(QStringLiteral("WEB_SERVER: Сервер штатно остановлен."));
            return;
        }
        platform::TcpListener listener(port_);
        log_event(QStringLiteral("WEB_SERVER: Сервер запущен на порту ") + QString::number(port_));
        running_.store(true);
        serve(listener);
        // Closed here, on the intake thread, so that a new intake can bind the port as soon as
        // this thread has finished.
        listener.close();
        log_event(QStringLiteral("WEB_SERVER: Сервер штатно остановлен."));
    } catch (const platform::SocketError &error) {
        log_event(
            QStringLiteral("!!! WEB_SERVER: Ошибка запуска сервера (возможно, порт занят): ") +
            text_of(error.what()));
        emit error_occurred(QStringLiteral("Не удалось запустить сервер на порту ") +
                            QString::number(port_) +
                            QStringLiteral(". Возможно, он уже занят другой программой."));
    } catch (const std::exception &error) {
        log_event(QStringLiteral("!!! WEB_SERVER: Критическая ошибка в потоке сервера: ") +
                  text_of(error.what()));
        emit error_occurred(QStringLiteral("Критическая ошибка сервера: ") + text_of(error.what()));
    } catch (...) {
        const QString text = QStringLiteral("неизвестная ошибка");
        log_event(QStringLiteral("!!! WEB_SERVER: Критическая ошибка в потоке сервера: ") + text);
        emit error_occurred(QStringLiteral("Критическая ошибка сервера: ") + text);
    }
}

void WebServerThread::serve(platform::TcpListener &listener)
{
    while (running_.load() && !stop_requested_.load()) {
        if (listener.wait_for_connection(SERVE_STEP_MS, *wake_) != platform::WaitResult::Ready) {
            continue;
        }
        const std::unique_ptr<platform::TcpConnection> connection = listener.accept();
        if (!connection) {
            continue;
        }
        try {
            handle_connection(*connection);
            connection->finish();
        } catch (const platform::SocketError &) {
            // The client has gone; its connection ends here and the loop goes on.
        } catch (const RequestAbandoned &) {
        }
    }
}

void WebServerThread::handle_connection(platform::TcpConnection &connection)
{
    HttpRequestHead head;
    QByteArray received;
    while (head.status() == HttpRequestHead::Status::Incomplete) {
        const qsizetype before = received.size();
        if (connection.read_some(received, IDLE_TIMEOUT_MS, *wake_) !=
                platform::WaitResult::Ready ||
            received.size() == before) {
            return; // silent, gone or stopped: dropped without a reply
        }
        head.feed(received);
    }

    const HttpRequestHead::Status status = head.status();
    if (status == HttpRequestHead::Status::UnknownMethod) {
        connection.write_all(refusal_reply(501), IDLE_TIMEOUT_MS);
        return;
    }
    if (status == HttpRequestHead::Status::TooLarge) {
        connection.write_all(refusal_reply(431), IDLE_TIMEOUT_MS);
        return;
    }
    if (status == HttpRequestHead::Status::Malformed) {
        connection.write_all(refusal_reply(400), IDLE_TIMEOUT_MS);
        return;
    }

    // Complete, or a head whose Content-Length is not a number: dispatch by method.
    const QByteArray method = head.method();
    if (method == "OPTIONS") {
        connection.write_all(http_reply(204,
                                        {{"Access-Control-Allow-Origin", "*"},
                                         {"Access-Control-Allow-Methods", "POST, OPTIONS"},
                                         {"Access-Control-Allow-Headers", "Content-Type"}},
                                        QByteArray(), local_now()),
                             IDLE_TIMEOUT_MS);
    } else if (method != "POST") {
        connection.write_all(refusal_reply(501), IDLE_TIMEOUT_MS);
    } else if (head.target() != "/print") {
        connection.write_all(http_reply(404, {}, QByteArray(), local_now()), IDLE_TIMEOUT_MS);
    } else if (status == HttpRequestHead::Status::BadLength) {
        handle_post(connection, received, -1, QByteArray());
    } else {
        handle_post(connection, received, head.body_offset(), head.field("Content-Length"));
    }
}

// `body_offset` is -1 when the head's Content-Length could not be read as a number.
void WebServerThread::handle_post(platform::TcpConnection &connection,
                                  const QByteArray &received,
                                  qsizetype body_offset,
                                  const QByteArray &content_length)
{
    try {
        if (body_offset < 0) {
            throw RequestError(QStringLiteral("Content-Length is not a whole number"));
        }
        if (content_length.isNull()) {
            throw RequestError(QStringLiteral("Content-Length header is missing"));
        }
        bool ok = false;
        const qint64 length = content_length.trimmed().toLongLong(&ok);
        if (!ok) {
            throw RequestError(QStringLiteral("Content-Length is not a whole number: ") +
                               QString::fromLatin1(content_length));
        }
        if (length < 0 || length > MAX_BODY_BYTES) {
            throw RequestError(QStringLiteral("Content-Length %1 is outside 0..%2")
                                   .arg(length)
                                   .arg(MAX_BODY_BYTES));
        }
        QByteArray body = received.mid(body_offset);
        while (body.size() < length) {
            const qsizetype before = body.size();
            const platform::WaitResult waited = connection.read_some(body, IDLE_TIMEOUT_MS, *wake_);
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
        accept_number(body);
        connection.write_all(json_reply(200, QStringLiteral("ok"), QStringLiteral("Номер получен")),
                             IDLE_TIMEOUT_MS);
    } catch (const std::exception &error) {
        const QString text = text_of(error.what());
        log_event(QStringLiteral("!!! WEB_SERVER: Ошибка обработки POST запроса: ") + text);
        connection.write_all(json_reply(400, QStringLiteral("error"), text), IDLE_TIMEOUT_MS);
    }
}

void WebServerThread::accept_number(const QByteArray &body)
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
    log_event(QStringLiteral("WEB_SERVER: Получен номер '") + escaped_for_log(number_text) +
              QStringLiteral("', ШК: '") + escaped_for_log(barcode) + QStringLiteral("'"));
    emit number_received(number_text, barcode);
}

} // namespace km
