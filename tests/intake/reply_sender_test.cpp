#include "intake/reply_sender.h"
#include "platform/loopback_socket.h"
#include "tests/support/test_time.h"

#include <QElapsedTimer>
#include <QStringList>

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace km {
namespace {

// A connected pair: the sender's end as a connection, the caller's end as a descriptor.
struct Pair
{
    std::unique_ptr<platform::TcpConnection> server;
    int caller = -1;
};

Pair connected_pair()
{
    int fds[2] = {-1, -1};
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    return {std::make_unique<platform::TcpConnection>(fds[0]), fds[1]};
}

// What the caller reads until the sender's end closes (or the wait runs out: nullopt).
std::optional<QByteArray> read_to_close(int fd, int limit_ms)
{
    QByteArray got;
    QElapsedTimer waited;
    waited.start();
    for (;;) {
        pollfd watch{fd, POLLIN, 0};
        const int left = int(limit_ms - waited.elapsed());
        if (left <= 0 || ::poll(&watch, 1, left) <= 0) {
            return std::nullopt;
        }
        char chunk[65536];
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n <= 0) {
            return got;
        }
        got.append(chunk, qsizetype(n));
    }
}

bool wait_until(const std::function<bool()> &done, int limit_ms)
{
    QElapsedTimer waited;
    waited.start();
    while (!done()) {
        if (waited.elapsed() > limit_ms) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

TEST(ReplySender, ACallerThatDoesNotTakeItsReplyHoldsUpNoOneAndIsDroppedAtTheDeadline)
{
    constexpr int DEADLINE_MS = 300;
    QStringList failures;
    ReplySender sender(DEADLINE_MS, [&failures](const QString &text) {
        failures << text;
        return QByteArray("failed");
    });
    // Far more than the socket buffers hold: the caller has to read for it to go out.
    const QByteArray big(8 * 1024 * 1024, 'x');
    Pair slow = connected_pair();
    QElapsedTimer since;
    since.start();
    sender.send(std::move(slow.server), big, false, true);
    EXPECT_EQ(sender.in_flight(), 1);

    Pair quick = connected_pair();
    sender.send(std::move(quick.server), "reply", false, false);
    EXPECT_EQ(read_to_close(quick.caller, test::scaled_ms(5000)), QByteArray("reply"));
    // Counted off just after its close; the slow one is still on its way.
    EXPECT_TRUE(wait_until([&] { return sender.in_flight() == 1; }, test::scaled_ms(5000)));

    ASSERT_TRUE(wait_until([&] { return sender.in_flight() == 0; }, test::scaled_ms(10000)));
    EXPECT_GE(since.elapsed(), DEADLINE_MS);
    // What was sent before the deadline, then the end: never the whole reply.
    const std::optional<QByteArray> partial = read_to_close(slow.caller, test::scaled_ms(5000));
    ASSERT_TRUE(partial.has_value());
    EXPECT_LT(partial->size(), big.size());
    EXPECT_TRUE(failures.isEmpty());
    ::close(slow.caller);
    ::close(quick.caller);
}

TEST(ReplySender, ANumberHandedOnWhoseReplyCannotBeSentHasItsFailureReported)
{
    QStringList failures;
    ReplySender sender(5000, [&failures](const QString &text) {
        failures << text;
        return QByteArray("failed");
    });
    for (const bool at_once : {true, false}) {
        Pair gone = connected_pair();
        ::close(gone.caller);
        sender.send(std::move(gone.server), "ok", true, at_once);
        ASSERT_TRUE(wait_until([&] { return sender.in_flight() == 0; }, test::scaled_ms(10000)));
    }
    ASSERT_EQ(failures.size(), 2);
    EXPECT_FALSE(failures[0].isEmpty());
    // A caller gone before a reply that hands nothing on is nobody's concern.
    Pair gone = connected_pair();
    ::close(gone.caller);
    sender.send(std::move(gone.server), "400", false, true);
    EXPECT_EQ(failures.size(), 2);
}

} // namespace
} // namespace km
