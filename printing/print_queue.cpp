#include "printing/print_queue.h"

#include <algorithm>

#include <QRegularExpression>

#include <cmath>
#include <limits>

namespace km {

// A capacity of zero or below becomes 1, since otherwise put() without a time-out would wait
// forever.
PrintQueue::PrintQueue(int capacity)
    : capacity_(capacity > 0 ? capacity : 1)
{
}

void PrintQueue::put(PrintItem item)
{
    std::unique_lock<std::mutex> lock(mutex_);
    not_full_.wait(lock, [this] { return static_cast<int>(items_.size()) < capacity_; });
    push_and_notify(lock, std::move(item));
}

void PrintQueue::put(PrintItem item, std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(mutex_);
    if (!not_full_.wait_for(lock, timeout,
                            [this] { return static_cast<int>(items_.size()) < capacity_; })) {
        throw PrintQueueFull();
    }
    push_and_notify(lock, std::move(item));
}

void PrintQueue::put(PrintJob job)
{
    put(PrintItem(std::move(job)));
}

void PrintQueue::put(PrintJob job, std::chrono::milliseconds timeout)
{
    put(PrintItem(std::move(job)), timeout);
}

std::optional<PrintItem> PrintQueue::get(std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(mutex_);
    if (!not_empty_.wait_for(lock, timeout, [this] { return !items_.empty(); })) {
        return std::nullopt;
    }
    return pop_and_notify(lock);
}

std::optional<PrintItem> PrintQueue::get_until_woken()
{
    std::unique_lock<std::mutex> lock(mutex_);
    not_empty_.wait(lock, [this] { return !items_.empty() || woken_; });
    if (woken_) {
        woken_ = false;
        return std::nullopt;
    }
    return pop_and_notify(lock);
}

void PrintQueue::push_and_notify(std::unique_lock<std::mutex> &lock, PrintItem item)
{
    items_.push_back(std::move(item));
    lock.unlock();
    not_empty_.notify_one();
}

PrintItem PrintQueue::pop_and_notify(std::unique_lock<std::mutex> &lock)
{
    PrintItem item = std::move(items_.front());
    items_.pop_front();
    lock.unlock();
    not_full_.notify_one();
    return item;
}

void PrintQueue::wake_taker()
{
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        woken_ = true;
    }
    // get() waits on the same condition but ignores the flag, so notifying a single thread could
    // rouse the wrong one.
    not_empty_.notify_all();
}

int PrintQueue::size() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<int>(items_.size());
}

int PrintQueue::job_count() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<int>(std::count_if(items_.begin(), items_.end(), [](const PrintItem &item) {
        return std::holds_alternative<PrintJob>(item);
    }));
}

int job_copies(const QVariant &copies)
{
    qint64 n = 1;
    switch (copies.typeId()) {
    case QMetaType::Int:
    case QMetaType::Long:
    case QMetaType::LongLong:
    case QMetaType::Short:
    case QMetaType::UInt:
    case QMetaType::ULong:
    case QMetaType::ULongLong:
    case QMetaType::UShort:
        n = copies.toLongLong();
        break;
    case QMetaType::Double:
    case QMetaType::Float: {
        const double v = copies.toDouble();
        // The bound keeps the cast within qint64: 2.9 gives 2, while NaN and infinity give 1.
        n = std::isfinite(v) && std::fabs(v) < 1e15 ? static_cast<qint64>(v) : 1;
        break;
    }
    case QMetaType::QString: {
        static const QRegularExpression whole(QStringLiteral("^\\s*[+-]?[0-9]+\\s*$"));
        const QString text = copies.toString();
        bool ok = false;
        // ok stays false when the pattern fails or the digits overflow qint64, so both cases end
        // as 1.
        const qint64 v = whole.match(text).hasMatch() ? text.trimmed().toLongLong(&ok) : 1;
        n = ok ? v : 1;
        break;
    }
    default:
        n = 1;
        break;
    }
    if (n < 1) {
        return 1;
    }
    return n > std::numeric_limits<int>::max() ? std::numeric_limits<int>::max()
                                               : static_cast<int>(n);
}

} // namespace km
