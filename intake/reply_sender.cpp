#include "intake/reply_sender.h"

#include "foundation/clock.h"
#include "foundation/spin_wait.h"
#include "platform/loopback_socket.h"
#include "platform/thread_name.h"

#include <algorithm>
#include <list>

namespace km {

ReplySender::ReplySender(int deadline_ms,
                         std::function<QByteArray(const QString &)> failed_after_hand_off)
    : deadline_ms_(deadline_ms)
    , failed_after_hand_off_(std::move(failed_after_hand_off))
    , wake_(std::make_unique<platform::WakeSignal>())
{
    thread_ = std::thread([this] { run(); });
}

ReplySender::~ReplySender()
{
    stop_.store(true);
    wake_->raise();
    thread_.join();
}

void ReplySender::send(std::unique_ptr<platform::TcpConnection> socket,
                       QByteArray reply,
                       bool handed_off,
                       bool inline_ok)
{
    Outgoing out{std::move(socket), std::move(reply), 0, handed_off, 0};
    if (inline_ok && in_flight_.load() == 0 && send_some(out)) {
        out.socket->finish();
        return;
    }
    out.deadline_ms = steady_ms() + deadline_ms_;
    in_flight_.fetch_add(1);
    bool was_empty = false;
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        was_empty = queue_.empty();
        queue_.push_back(std::move(out));
        queued_.fetch_add(1);
    }
    if (was_empty) {
        wake_->raise();
    }
}

bool ReplySender::send_some(Outgoing &out) const
{
    try {
        out.sent = out.socket->write_available(out.reply, out.sent);
    } catch (const platform::SocketError &error) {
        if (!out.handed_off) {
            return true; // the caller has gone; nothing to tell anyone
        }
        // The number has been handed on and stays so; the caller gets the 400 if it can.
        out.handed_off = false;
        out.reply = failed_after_hand_off_(QString::fromUtf8(error.what()));
        try {
            out.socket->write_available(out.reply, 0);
        } catch (const platform::SocketError &) {
        }
        return true;
    }
    return out.sent == out.reply.size();
}

void ReplySender::finish(Outgoing &out)
{
    in_flight_.fetch_sub(1);
    out.socket->finish();
}

bool ReplySender::wait_for_more()
{
    // Under load the next replies follow within microseconds: a short look saves the sleep and
    // the wake-up each of them would cost. Idle, the thread sleeps after it.
    return spin_until(SPIN, [this] { return queued_.load() != 0 || stop_.load(); });
}

void ReplySender::run()
{
    platform::name_current_thread("ReplySender");
    // Replies whose caller has not taken them whole yet, oldest first.
    std::list<Outgoing> writing;
    std::deque<Outgoing> taken;
    std::vector<platform::Watch> watches;
    while (!stop_.load()) {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            taken.swap(queue_);
            queued_.store(0);
        }
        for (Outgoing &out : taken) {
            if (send_some(out)) {
                finish(out);
            } else {
                writing.push_back(std::move(out));
            }
        }
        taken.clear();

        if (writing.empty() && wait_for_more()) {
            continue;
        }
        watches.clear();
        watches.push_back({wake_->handle(), true, false});
        qint64 next_deadline = -1;
        for (const Outgoing &out : writing) {
            watches.push_back({out.socket->handle(), false, true});
            next_deadline =
                next_deadline < 0 ? out.deadline_ms : std::min(next_deadline, out.deadline_ms);
        }
        const int timeout_ms = wait_ms_until(next_deadline);
        try {
            platform::wait_any(watches.data(), int(watches.size()), timeout_ms);
        } catch (const platform::SocketError &error) {
            // The wait itself failed (no memory for it, say): the replies being written are
            // given up, the failure of each handed-on number logged, and the thread goes on.
            for (const Outgoing &out : writing) {
                if (out.handed_off) {
                    failed_after_hand_off_(QString::fromUtf8(error.what()));
                }
            }
            in_flight_.fetch_sub(int(writing.size()));
            writing.clear();
            continue;
        }
        if (watches[0].readable) {
            wake_->clear();
        }
        const qint64 now = steady_ms();
        size_t i = 1;
        for (auto it = writing.begin(); it != writing.end(); ++i) {
            const bool writable = watches[i].writable;
            if (writable && send_some(*it)) {
                finish(*it);
                it = writing.erase(it);
            } else if (!writable && it->deadline_ms <= now) {
                // Not taken in time: dropped, its connection closed as it is.
                in_flight_.fetch_sub(1);
                it = writing.erase(it);
            } else {
                ++it;
            }
        }
    }
    // Stopped: whatever is still on its way out is dropped without a reply.
}

} // namespace km
