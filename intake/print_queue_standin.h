/*
 * Hands print items from producing threads to consuming ones through a bounded first-in, first-out
 * queue. Both forms of put() wait while it is full and get() waits while it is empty. One mutex
 * guards the items, and two conditions keep waiting producers apart from waiting consumers, so
 * each push wakes a consumer and each removal a producer.
 */
#pragma once

// Temporary stand-in for the print queue until the printing library is merged.

#include <QString>
#include <QVariant>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <variant>

namespace km {

struct PrintJob
{
    QString text;
    QVariant copies = 1;
    bool split_at_half = false;
    std::optional<QString> barcode_info;
};

using PrintItem = std::variant<PrintJob, QString>;
inline constexpr int PRINT_QUEUE_CAPACITY = 15;
inline constexpr std::chrono::milliseconds PRINT_QUEUE_TIMEOUT{500};

class PrintQueueFull : public std::runtime_error
{
public:
    PrintQueueFull()
        : std::runtime_error("Full")
    {
    }
};

class PrintQueue final
{
public:
    explicit PrintQueue(int capacity = PRINT_QUEUE_CAPACITY)
        : capacity_(capacity)
    {
    }
    void put(PrintItem item)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        not_full_.wait(lock, [this] { return int(items_.size()) < capacity_; });
        items_.push_back(std::move(item));
        not_empty_.notify_one();
    }
    void put(PrintItem item, std::chrono::milliseconds timeout)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!not_full_.wait_for(lock, timeout, [this] { return int(items_.size()) < capacity_; })) {
            // On a timeout nothing has been added to the queue.
            throw PrintQueueFull();
        }
        items_.push_back(std::move(item));
        not_empty_.notify_one();
    }
    std::optional<PrintItem> get(std::chrono::milliseconds timeout = PRINT_QUEUE_TIMEOUT)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        // The condition is checked again after each wake-up, so a spurious one, or an item already
        // taken by another consumer, does not end the wait early.
        if (!not_empty_.wait_for(lock, timeout, [this] { return !items_.empty(); })) {
            return std::nullopt;
        }
        PrintItem item = std::move(items_.front());
        items_.pop_front();
        not_full_.notify_one();
        return item;
    }
    int size() const
    {
        const std::lock_guard<std::mutex> guard(mutex_);
        // A snapshot: other threads may change the count once the lock is released.
        return int(items_.size());
    }

private:
    // Must be at least 1; with 0 the untimed put() would wait forever.
    const int capacity_;
    mutable std::mutex mutex_;
    std::condition_variable not_full_;
    std::condition_variable not_empty_;
    std::deque<PrintItem> items_;
};

} // namespace km
