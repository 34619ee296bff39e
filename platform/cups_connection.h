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
            throw SpoolerError(
                timed_out() ? ERROR_TIMEOUT : RPC_S_SERVER_UNAVAILABLE,
                QStringLiteral("Сервер печати CUPS (%1) недоступен: %2")
                    .arg(server_name(), QString::fromLocal8Bit(std::strerror(errno))));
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

    // The failure of the call just made, in CUPS's own words.
    [[noreturn]] void fail(const QString &what) const
    {
        const QString cups_text = QString::fromUtf8(cupsLastErrorString());
        if (timed_out()) {
            throw SpoolerError(ERROR_TIMEOUT,
                               QStringLiteral("%1: сервер печати CUPS (%2) не ответил за %3 с")
                                   .arg(what, server_name())
                                   .arg(timeout_ms_ / 1000.0));
        }
        const ipp_status_t status = cupsLastError();
        int code = ERROR_INVALID_PARAMETER;
        if (status == IPP_STATUS_ERROR_NOT_ACCEPTING_JOBS) {
            code = ERROR_NOT_READY;
        } else if (status == IPP_STATUS_ERROR_NOT_FOUND) {
            code = ERROR_INVALID_PRINTER_NAME;
        } else if (status == IPP_STATUS_ERROR_SERVICE_UNAVAILABLE
                   || status == IPP_STATUS_ERROR_INTERNAL) {
            // CUPS's words for a dropped connection can be as bare as "Success".
            throw SpoolerError(RPC_S_SERVER_UNAVAILABLE,
                               QStringLiteral("%1: сервер печати CUPS (%2) недоступен: %3")
                                   .arg(what, server_name(), cups_text));
        }
        throw SpoolerError(code, QStringLiteral("%1: %2").arg(what, cups_text));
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
            fail(QStringLiteral("Очередь %1").arg(name));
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
            fail(QStringLiteral("Очередь %1").arg(name));
        }
        if (listed) {
            throw SpoolerError(
                RPC_S_SERVER_UNAVAILABLE,
                QStringLiteral("Очередь %1: сервер печати CUPS (%2) не выдал её данные")
                    .arg(name, server_name()));
        }
        return nullptr;
    }

    Dest dest(const QString &name) const
    {
        Dest found = find_dest(name);
        if (!found) {
            throw SpoolerError(ERROR_INVALID_PRINTER_NAME,
                               QStringLiteral("Очереди печати %1 нет на сервере CUPS (%2).")
                                   .arg(name, server_name()));
        }
        return found;
    }

private:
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
        throw SpoolerError(ERROR_TIMEOUT,
                           QStringLiteral("Сервер печати CUPS (%1) не ответил за %2 с")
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
