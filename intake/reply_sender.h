#pragma once

// The intake's replies on their way out. Sending a reply and closing its connection are the
// costliest part of a request for the system; under load they run on a thread of their own,
// so that they overlap the reading and answering of the next requests. Replies go out in the
// order they were made. A reply the caller does not take within the deadline is dropped.
//
// Threads: made, fed and destroyed by the intake thread; its own thread only sends and
// closes. The destructor ends that thread; replies not yet out are dropped with their
// connections.

#include <QByteArray>
#include <QString>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace km {

namespace platform {
class TcpConnection;
class WakeSignal;
} // namespace platform

class ReplySender final
{
public:
    // `failed_after_hand_off(text)`: the reply that goes out instead of a 200 for a number
    // already handed on when sending it fails (it also logs the failure).
    ReplySender(int deadline_ms, std::function<QByteArray(const QString &)> failed_after_hand_off);
    ~ReplySender();
    ReplySender(const ReplySender &) = delete;
    ReplySender &operator=(const ReplySender &) = delete;

    // Intake thread: sends `reply` and closes the connection. `handed_off`: the reply is the
    // 200 of a number already handed on. With nothing else on its way out and `inline_ok`,
    // the reply is sent at once on the calling thread (no hand-over when the intake is not
    // busy); what the caller does not take at once goes to the sending thread.
    void send(std::unique_ptr<platform::TcpConnection> socket,
              QByteArray reply,
              bool handed_off,
              bool inline_ok);

    // Connections whose reply is not yet out; any thread.
    int in_flight() const { return in_flight_.load(); }

private:
    struct Outgoing
    {
        std::unique_ptr<platform::TcpConnection> socket;
        QByteArray reply;
        qsizetype sent = 0;
        bool handed_off = false;
        qint64 deadline_ms = 0;
    };

    // Sends what the caller takes now; true once the exchange is over (the reply out whole, or
    // the caller gone). The connection is still open: see finish().
    bool send_some(Outgoing &out) const;
    // Sending thread: an exchange that is over stops counting as on its way out, then its
    // connection is closed. In that order: a caller that sees the close and connects again
    // must find the room its connection took.
    void finish(Outgoing &out);
    // Sending thread: looks for new replies for a moment; true when some came (or the stop).
    bool wait_for_more();
    void run();

    const int deadline_ms_;
    const std::function<QByteArray(const QString &)> failed_after_hand_off_;
    std::unique_ptr<platform::WakeSignal> wake_;
    std::atomic<bool> stop_{false};
    std::atomic<int> in_flight_{0};
    // Replies queued since the sending thread last took them.
    std::atomic<int> queued_{0};
    static constexpr std::chrono::microseconds SPIN{100};
    std::mutex mutex_;
    std::deque<Outgoing> queue_; // under mutex_
    std::thread thread_;
};

} // namespace km
