// The intake thread: the port hand-over between intakes, the request checks and the serving
// loop. The connections with their deadlines are intake/connection_set.h's, the one wait
// over everything intake/watch_set.h's.

#include "intake/web_server_thread.h"

#include "foundation/clock.h"
#include "foundation/json_truth.h"
#include "foundation/km_logger.h"
#include "foundation/spin_wait.h"
#include "intake/connection_set.h"
#include "intake/http_reply.h"
#include "intake/http_request_head.h"
#include "intake/json_body.h"
#include "intake/reply_sender.h"
#include "intake/watch_set.h"
#include "platform/loopback_socket.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QLocale>
#include <QVariant>

#include <chrono>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <set>
#include <stdexcept>
#include <vector>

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
// How long the serve loop keeps looking for the next caller after answering one, before it
// sleeps.
constexpr std::chrono::microseconds BUSY_LOOK{100};

// A failure of one POST request; its text goes to the log and into the 400 reply.
class RequestError : public std::runtime_error
{
public:
    explicit RequestError(const QString &text)
        : std::runtime_error(text.toStdString())
    {
    }
};

QString text_of(const char *what)
{
    return QString::fromUtf8(what);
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
                      utc_now());
}

// The 200 reply to a number taken. Only its Date field changes, once a second: each intake
// thread keeps the reply of the last second.
QByteArray number_taken_reply()
{
    thread_local QByteArray reply;
    thread_local qint64 second = std::numeric_limits<qint64>::min();
    const QDateTime now = utc_now();
    const qint64 this_second = now.toSecsSinceEpoch();
    if (this_second != second) {
        static const QByteArray body =
            json_ascii_object({{QStringLiteral("status"), QStringLiteral("ok")},
                               {QStringLiteral("message"), QStringLiteral("Номер получен")}});
        reply = http_reply(200, json_reply_fields(), body, now);
        second = this_second;
    }
    return reply;
}

// The server's own reply to a request it cannot take (no body).
QByteArray refusal_reply(int status)
{
    return http_reply(status, {{"Connection", "close"}}, QByteArray(), utc_now());
}

// A request read in full (or given up on), answered by the Part's rules: dispatch by method,
// the POST body checked, the number logged and handed on before the reply is made.
// Intake thread; makes the reply bytes and writes nothing itself.
class RequestHandler final
{
public:
    RequestHandler(WebServerThread &thread, const Connection &connection)
        : thread_(thread)
        , head_(connection.head)
        , received_(connection.received)
        , body_length_(connection.body_length)
    {
    }

    // `failure`: why the body could not be read (time ran out, the caller went), or null.
    QByteArray handle(const QString &failure)
    {
        switch (head_.status()) {
        case HttpRequestHead::Status::UnknownMethod:
            return refusal_reply(501);
        case HttpRequestHead::Status::TooLarge:
            return refusal_reply(431);
        case HttpRequestHead::Status::Malformed:
            return refusal_reply(400);
        default:
            break; // complete, or a Content-Length that is not a number: dispatch by method
        }
        if (head_.method() == "OPTIONS") {
            return do_OPTIONS();
        }
        if (head_.method() == "POST") {
            return do_POST(failure);
        }
        return refusal_reply(501);
    }

    // Whether handle() handed a number on.
    bool handed_off() const { return handed_off_; }

    // A 400 reply for a failure after the number was handed on (the 200 could not be sent).
    static QByteArray failed_after_hand_off(const QString &text)
    {
        log_event(QStringLiteral("!!! WEB_SERVER: Ошибка обработки POST запроса: ") + text);
        return json_reply(400, QStringLiteral("error"), text);
    }

private:
    static QByteArray do_OPTIONS()
    {
        return http_reply(204,
                          {{"Access-Control-Allow-Origin", "*"},
                           {"Access-Control-Allow-Methods", "POST, OPTIONS"},
                           {"Access-Control-Allow-Headers", "Content-Type"}},
                          QByteArray(), utc_now());
    }

    QByteArray do_POST(const QString &failure)
    {
        if (head_.target() != "/print") {
            return http_reply(404, {}, QByteArray(), utc_now());
        }
        try {
            if (!failure.isNull()) {
                throw RequestError(failure);
            }
            accept_number(body());
            return number_taken_reply();
        } catch (const std::exception &error) {
            return failed_after_hand_off(text_of(error.what()));
        }
    }

    // Exactly the declared number of bytes after the head (the reader waited for them).
    QByteArray body() const
    {
        if (!body_length_.error.isNull()) {
            throw RequestError(body_length_.error);
        }
        return received_.mid(head_.body_offset(), static_cast<qsizetype>(body_length_.bytes));
    }

    // Checks the body, logs the number and hands it on; the emission comes before any byte
    // of the reply is written.
    void accept_number(const QByteArray &bytes)
    {
        const JsonBody body = parse_json_object(bytes);
        const QJsonValue number = body.object.value(QStringLiteral("cell_number"));
        const QJsonValue barcode_value = body.object.value(QStringLiteral("barcode"));
        const QString barcode = json_is_true(barcode_value)
                                    ? text_form(body, QStringLiteral("barcode"), barcode_value)
                                    : QStringLiteral(" ");
        if (!json_is_true(number)) {
            throw RequestError(QStringLiteral("Ключ 'cell_number' не найден в JSON"));
        }
        const QString number_text = text_form(body, QStringLiteral("cell_number"), number);
        log_event(QStringLiteral("WEB_SERVER: Получен номер '") + escaped_for_log(number_text)
                  + QStringLiteral("', ШК: '") + escaped_for_log(barcode) + QStringLiteral("'"));
        thread_.hand_off(number_text, barcode);
        handed_off_ = true;
    }

    // A whole number as its digits were written, however long; anything else as text_form.
    static QString text_form(const JsonBody &body, const QString &key, const QJsonValue &value)
    {
        const auto digits = body.integer_digits.constFind(key);
        if (value.isDouble() && digits != body.integer_digits.cend()) {
            return QString::fromLatin1(*digits);
        }
        return km::text_form(value);
    }

    WebServerThread &thread_;
    const HttpRequestHead &head_;
    const QByteArray &received_;
    const BodyLength &body_length_;
    bool handed_off_ = false;
};

// A reply made in this pass of the serve loop, not yet sent.
struct Answer
{
    Connection *connection;
    QByteArray reply;
    bool handed_off;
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
    , room_(std::make_unique<platform::WakeSignal>())
{
    // The thread's name in the system's tools (top -H, /proc) and in the tests' idle checks.
    setObjectName(QStringLiteral("WebServerThread"));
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
        serve();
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

void WebServerThread::hand_off(const QString &number, const QString &barcode)
{
    // Counted before it can be taken, so that the count never runs below zero.
    in_hand_off_.fetch_add(1);
    {
        const std::lock_guard<std::mutex> lock(inbox_mutex_);
        inbox_.emplace_back(number, barcode);
    }
    delivery_due_ = true;
}

void WebServerThread::deliver_handed_off()
{
    if (!delivery_due_) {
        return;
    }
    delivery_due_ = false;
    bool post = false;
    {
        const std::lock_guard<std::mutex> lock(inbox_mutex_);
        post = !delivery_posted_;
        delivery_posted_ = true;
    }
    if (post) {
        QMetaObject::invokeMethod(
            this, [this] { take_handed_off(); }, Qt::QueuedConnection);
    }
}

void WebServerThread::take_handed_off()
{
    for (;;) {
        std::pair<QString, QString> next;
        {
            const std::lock_guard<std::mutex> lock(inbox_mutex_);
            if (inbox_.empty()) {
                // From here a number handed on brings a delivery of its own; until here the
                // loop takes it, so a window that is busy is not woken again for it.
                delivery_posted_ = false;
                return;
            }
            next = std::move(inbox_.front());
            inbox_.pop_front();
        }
        emit number_received(next.first, next.second);
        if (in_hand_off_.fetch_sub(1) >= HANDOFF_LIMIT) {
            room_->raise();
        }
    }
}

void WebServerThread::serve()
{
    ConnectionSet open(request_deadline_ms_, MAX_CONNECTIONS, MAX_BODY_BYTES);
    std::vector<Answer> answered;
    ReplySender sender(request_deadline_ms_, [](const QString &text) {
        return RequestHandler::failed_after_hand_off(text);
    });
    WatchSet watches;

    while (running_.load() && !stop_requested_.load()) {
        open.expire(steady_ms());
        // Answer the whole requests in turn, while the hand-off has room for their numbers;
        // the window is woken once for the numbers of this pass, before any of their replies
        // goes out.
        answered.clear();
        while (Connection *c = open.take_ready(in_hand_off_.load() >= HANDOFF_LIMIT)) {
            RequestHandler handler(*this, *c);
            QByteArray reply = handler.handle(c->failure);
            answered.push_back({c, std::move(reply), handler.handed_off()});
        }
        deliver_handed_off();
        const bool busy = !answered.empty();
        // A lone reply goes out from here when nothing else is on its way; with more, the
        // sending thread takes them while this one reads and answers the next requests.
        const bool inline_ok = answered.size() == 1 && open.size() == 1;
        for (Answer &answer : answered) {
            sender.send(open.release(answer.connection), std::move(answer.reply), answer.handed_off,
                        inline_ok);
        }
        const bool hand_off_full = in_hand_off_.load() >= HANDOFF_LIMIT;

        // One wait over everything that can move: the stop, the hand-off's room, new callers
        // (unless the window is behind) and every open connection. Without a connection in
        // hand it has no time limit.
        watches.set(WatchSet::Slot::Stop, wake_->handle(), true);
        watches.set(WatchSet::Slot::Room, room_->handle(), hand_off_full);
        watches.set(WatchSet::Slot::Callers, httpd_->handle(), !hand_off_full);
        const int timeout_ms = wait_ms_until(open.watch(watches));
        // Under load the next caller comes within microseconds: looking again for a moment
        // saves the sleep and wake-up that each would cost. Idle, the wait below has no end.
        if (!(busy && spin_until(BUSY_LOOK, [&watches] { return watches.poll(); }))) {
            watches.wait(timeout_ms);
        }
        if (watches.ready(WatchSet::Slot::Stop)) {
            break;
        }
        if (watches.ready(WatchSet::Slot::Room)) {
            room_->clear();
        }
        const qint64 now = steady_ms();
        open.read(watches, now);
        // New callers. Beyond the bound the one idle longest makes room.
        if (watches.ready(WatchSet::Slot::Callers)) {
            open.accept(*httpd_, sender, now);
        }
    }
    // Stopped: whatever is still open is dropped without a reply, and so are the replies on
    // their way out (the sender's end).
}

} // namespace km
