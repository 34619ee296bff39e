#pragma once

// The print queue: the one channel from the GUI thread to the print worker. A bounded
// first-in first-out queue of print jobs and the control item "RELOAD_SETTINGS".
//
// Contract: producers put from the GUI thread, the print worker alone takes. Every operation
// is thread-safe. Items still queued when the worker stops are never taken.

#include "print_jobs/job_sink.h"

#include <QString>
#include <QVariant>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <variant>

namespace km {

// The control item: the worker closes its printer so the next job opens it afresh.
inline const QString RELOAD_SETTINGS = QStringLiteral("RELOAD_SETTINGS");

// A queue item: a job, or a text of which only RELOAD_SETTINGS means anything.
using PrintItem = std::variant<PrintJob, QString>;

inline constexpr int PRINT_QUEUE_CAPACITY = 15;

class PrintQueue final : public JobSink
{
public:
    explicit PrintQueue(int capacity = PRINT_QUEUE_CAPACITY);
    Q_DISABLE_COPY_MOVE(PrintQueue)

    // Appends the item, waiting without a time-out while the queue is full.
    void put(PrintItem item);
    void put(PrintJob job) override;
    // Appends the item, waiting at most `timeout` for room; throws PrintQueueFull (the item
    // not queued) when there is still none.
    void put(PrintItem item, std::chrono::milliseconds timeout);
    void put(PrintJob job, std::chrono::milliseconds timeout) override;
    // Takes the oldest item, waiting at most `timeout`; empty when none arrived.
    std::optional<PrintItem> get(std::chrono::milliseconds timeout = PRINT_QUEUE_TIMEOUT);
    // Takes the oldest item, waiting without a time-out until one comes or wake_taker() is
    // called (then empty, once per call).
    std::optional<PrintItem> get_until_woken();
    // Any thread: ends the wait of get_until_woken (now or the next one).
    void wake_taker();

    int size() const;
    // The print jobs among the items (control items not counted).
    int job_count() const;
    int capacity() const { return capacity_; }

private:
    // With `lock` held on mutex_: appends the item, or takes the oldest one, then lets go of
    // the lock and wakes one waiter on the other side.
    void push_and_notify(std::unique_lock<std::mutex> &lock, PrintItem item);
    PrintItem pop_and_notify(std::unique_lock<std::mutex> &lock);

    const int capacity_;
    mutable std::mutex mutex_;
    std::condition_variable not_full_;
    std::condition_variable not_empty_;
    std::deque<PrintItem> items_;
    bool woken_ = false; // guarded by mutex_
};

// The number of copies the worker prints for a job's `copies` value: a whole number as it
// is, a fraction cut toward zero, a text holding a whole decimal number (sign and blanks
// around allowed) converted; anything else counts as 1; the result is at least 1.
int job_copies(const QVariant &copies);

} // namespace km
