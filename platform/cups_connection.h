#pragma once

// The CUPS backend's talk with the server (internal to platform/): one call's connection with
// its time-out, the deadline of a whole operation, and what a queue reports of its page.

#include "platform/cups_spooler.h"

#include <QElapsedTimer>
#include <QString>

#include <cups/cups.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace km::platform::cups_io {

struct HttpClose
{
    void operator()(http_t *http) const { httpClose(http); }
};
using Http = std::unique_ptr<http_t, HttpClose>;

struct DestFree
{
    void operator()(cups_dest_t *dest) const { cupsFreeDests(1, dest); }
};
using Dest = std::unique_ptr<cups_dest_t, DestFree>;

struct InfoFree
{
    void operator()(cups_dinfo_t *info) const { cupsFreeDestInfo(info); }
};
using DestInfo = std::unique_ptr<cups_dinfo_t, InfoFree>;

// Opens libcups, which the program loads on first use rather than at start; SpoolerError
// when the library cannot be loaded. Calls to CUPS functions before it load it themselves.
void load_library();

// The server libcups talks to (CUPS_SERVER, else the machine's), for messages.
QString server_name();

// A failure of the CUPS backend. Its text says in the user's words what happened and carries
// no Windows-style code, which the program still reads through code().
inline SpoolerError cups_error(int code, const QString &text)
{
    return SpoolerError(code, text, false);
}

// The text of a queue the server does not have.
QString missing_queue_text(const QString &name);

// One call's connection to the server, with the time-out on connecting and on every read.
// A timer runs from the connection on, so a failed call can tell a time-out from a refusal.
class Connection
{
public:
    explicit Connection(int timeout_ms)
        : timeout_ms_(timeout_ms)
    {
        // Before the watchdog: a failure to load must not leave its thread running.
        load_library();
        timer_.start();
        start_watchdog();
        http_t *http = httpConnect2(cupsServer(), ippPort(), nullptr, AF_UNSPEC, cupsEncryption(),
                                    1, timeout_ms, nullptr);
        if (!http) {
            stop_watchdog();
            // The system's reason (no such socket, refused) is in English and tells a user no
            // more than this.
            if (timed_out()) {
                throw cups_error(ERROR_TIMEOUT,
                                 QStringLiteral("Сервер печати CUPS (%1) не ответил за %2 с.")
                                     .arg(server_name())
                                     .arg(timeout_ms / 1000.0));
            }
            throw cups_error(
                RPC_S_SERVER_UNAVAILABLE,
                QStringLiteral("Сервер печати CUPS (%1) недоступен.").arg(server_name()));
        }
        // Returning 0 from the callback gives the call up once the time-out has passed.
        httpSetTimeout(
            http, timeout_ms / 1000.0, [](http_t *, void *) { return 0; }, nullptr);
        std::lock_guard<std::mutex> lock(watch_mutex_);
        http_.reset(http);
    }

    ~Connection() { stop_watchdog(); }
    Q_DISABLE_COPY_MOVE(Connection)

    http_t *get() const { return http_.get(); }
    bool timed_out() const { return timer_.elapsed() >= timeout_ms_ * 9 / 10; }

    // The failure of the call just made on `queue`, said in the user's words; CUPS's own
    // (English) text only where it is no failure of the queue or the server named here.
    [[noreturn]] void fail(const QString &what, const QString &queue) const
    {
        if (timed_out()) {
            throw cups_error(ERROR_TIMEOUT,
                             QStringLiteral("%1: сервер печати CUPS (%2) не ответил за %3 с.")
                                 .arg(what, server_name())
                                 .arg(timeout_ms_ / 1000.0));
        }
        const ipp_status_t status = cupsLastError();
        const QString cups_text = QString::fromUtf8(cupsLastErrorString());
        if (status == IPP_STATUS_ERROR_NOT_ACCEPTING_JOBS) {
            const QString reason = refusal_reason(queue);
            throw cups_error(
                ERROR_NOT_READY,
                reason.isEmpty()
                    ? QStringLiteral("Очередь печати %1 не принимает задания.").arg(queue)
                    : QStringLiteral("Очередь печати %1 не принимает задания: %2")
                          .arg(queue, reason));
        }
        if (status == IPP_STATUS_ERROR_NOT_FOUND) {
            throw cups_error(ERROR_INVALID_PRINTER_NAME, missing_queue_text(queue));
        }
        if (status == IPP_STATUS_ERROR_SERVICE_UNAVAILABLE || status == IPP_STATUS_ERROR_INTERNAL) {
            // A dropped or refused connection: CUPS's words for it can be as bare as "Success".
            throw cups_error(
                RPC_S_SERVER_UNAVAILABLE,
                QStringLiteral("%1: сервер печати CUPS (%2) недоступен.").arg(what, server_name()));
        }
        throw cups_error(ERROR_INVALID_PARAMETER,
                         QStringLiteral("%1: сервер печати CUPS (%2) отказал: %3")
                             .arg(what, server_name(), cups_text));
    }

    // The queue of that name (letter case ignored), or null when the server has none.
    Dest find_dest(const QString &name) const
    {
        cups_dest_t *dest = cupsGetNamedDest(get(), name.toUtf8().constData(), nullptr);
        if (dest) {
            return Dest(dest);
        }
        const ipp_status_t status = cupsLastError();
        if (timed_out()
            || (status > IPP_STATUS_OK_CONFLICTING && status != IPP_STATUS_ERROR_NOT_FOUND)) {
            fail(QStringLiteral("Очередь %1").arg(name), name);
        }
        // libcups also reports a name as not found when its request failed and a search of the
        // network then found nothing: only the server's own list of queues tells a missing
        // queue from a server that did not answer.
        cups_dest_t *dests = nullptr;
        const int count = cupsGetDests2(get(), &dests);
        bool listed = false;
        for (int i = 0; i < count && !listed; ++i) {
            listed = !dests[i].instance
                     && QString::fromUtf8(dests[i].name).compare(name, Qt::CaseInsensitive) == 0;
        }
        cupsFreeDests(count, dests);
        const ipp_status_t list_status = cupsLastError();
        if (count == 0 && list_status > IPP_STATUS_OK_CONFLICTING
            && list_status != IPP_STATUS_ERROR_NOT_FOUND) { // a server without queues says so
            fail(QStringLiteral("Очередь %1").arg(name), name);
        }
        if (listed) {
            throw cups_error(
                RPC_S_SERVER_UNAVAILABLE,
                QStringLiteral("Очередь %1: сервер печати CUPS (%2) не выдал её данные.")
                    .arg(name, server_name()));
        }
        return nullptr;
    }

    Dest dest(const QString &name) const
    {
        Dest found = find_dest(name);
        if (!found) {
            throw cups_error(ERROR_INVALID_PRINTER_NAME, missing_queue_text(name));
        }
        return found;
    }

private:
    // Why the queue takes no jobs: the reason its administrator gave (cupsreject -r), which
    // the server keeps as the queue's state message. Empty when there is none, and for the
    // server's own stand-ins for none, which are English and say no more than the refusal.
    QString refusal_reason(const QString &queue) const
    {
        char uri[HTTP_MAX_URI] = "";
        const QByteArray resource = "/printers/" + queue.toUtf8();
        if (httpAssembleURI(HTTP_URI_CODING_ALL, uri, sizeof uri, "ipp", nullptr, "localhost",
                            ippPort(), resource.constData())
            != HTTP_URI_STATUS_OK) {
            return QString();
        }
        ipp_t *request = ippNewRequest(IPP_OP_GET_PRINTER_ATTRIBUTES);
        ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri);
        ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", nullptr,
                     "printer-state-message");
        ipp_t *response = cupsDoRequest(get(), request, "/"); // takes the request
        ipp_attribute_t *message =
            ippFindAttribute(response, "printer-state-message", IPP_TAG_TEXT);
        QString reason =
            message ? QString::fromUtf8(ippGetString(message, 0, nullptr)).trimmed() : QString();
        ippDelete(response);
        if (reason == QLatin1String("Rejecting Jobs")
            || reason == QLatin1String("Reason Unknown")) {
            reason.clear();
        }
        return reason;
    }

    // libcups's own time-out does not cover every wait of every call (a frozen server held a
    // look-up for 122 s): past the deadline the connection is shut down, which ends any
    // read or write on it at once.
    void start_watchdog()
    {
        watchdog_ = std::thread([this] {
            std::unique_lock<std::mutex> lock(watch_mutex_);
            if (!watch_.wait_for(lock, std::chrono::milliseconds(timeout_ms_),
                                 [this] { return done_; })
                && http_) {
                httpShutdown(http_.get());
            }
        });
    }

    void stop_watchdog()
    {
        {
            std::lock_guard<std::mutex> lock(watch_mutex_);
            done_ = true;
        }
        watch_.notify_all();
        if (watchdog_.joinable()) {
            watchdog_.join();
        }
    }

    int timeout_ms_;
    QElapsedTimer timer_;
    std::mutex watch_mutex_;
    std::condition_variable watch_;
    bool done_ = false;
    std::thread watchdog_;
    Http http_;
};

// Runs one whole CUPS operation on a thread of its own and waits for it at most a little past
// the time-out. libcups retries a request on a fresh connection of its own when one fails, so a
// frozen server could hold a call for minutes whatever the connection's time-out: past the
// deadline the caller gets the time-out error and the thread is left to finish by itself (it
// owns everything it uses).
template<typename Fn> auto with_deadline(int timeout_ms, Fn fn) -> decltype(fn())
{
    using Result = decltype(fn());
    auto task = std::make_shared<std::packaged_task<Result()>>(std::move(fn));
    std::future<Result> result = task->get_future();
    std::thread([task] { (*task)(); }).detach();
    if (result.wait_for(std::chrono::milliseconds(timeout_ms + 500)) != std::future_status::ready) {
        throw cups_error(ERROR_TIMEOUT,
                         QStringLiteral("Сервер печати CUPS (%1) не ответил за %2 с.")
                             .arg(server_name())
                             .arg(timeout_ms / 1000.0));
    }
    return result.get();
}

// A text option of the queue (printer-make-and-model, device-uri), empty when it has none.
QString option(const cups_dest_t *dest, const char *name);

// What the queue reports of its page, and how to send it pages.
struct QueueFacts
{
    PageFormat reported;              // 0 where the queue reports nothing
    std::optional<cups_size_t> media; // its default label media
    CupsRasterFormat format = CupsRasterFormat::None;
};

// Asks the queue for its resolution, its default label and the format it keeps dot for dot.
QueueFacts queue_facts(const Connection &connection, cups_dest_t *dest, const QString &name);

// The queue's default label with its margins, when it names one.
std::optional<cups_size_t>
default_media(const Connection &connection, cups_dest_t *dest, cups_dinfo_t *info);

} // namespace km::platform::cups_io
