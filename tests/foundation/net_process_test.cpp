// The program's side of the network process: what it hands the process, and the deadlines by
// which a process that stops running, never writes or never ends is killed and reaped, with
// the time-out error a silent server gives. Simulated processes for the exchange, stand-ins
// that are real processes for the start, the kill and the reaping.

#include "foundation/km_net.h"
#include "foundation/net_process.h"
#include "foundation/net_wire.h"

#include "tests/support/test_env.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTimer>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

using namespace km::net;
using km::platform::ChildExit;
using km::platform::ChildStartFailure;
using km::platform::SimulatedChildProcess;

namespace {

const QUrl ADDRESS(QStringLiteral("https://127.0.0.1:1/update_kemri.json"));

QString error_text(const std::function<void()> &call, ErrorKind want)
{
    try {
        call();
    } catch (const NetError &e) {
        EXPECT_EQ(e.kind(), want) << e.what();
        return QString::fromUtf8(e.what());
    }
    ADD_FAILURE() << "the call did not fail";
    return QString();
}

// Every request meets a simulated process, which `play` drives as the test's child.
class SimulatedProcess : public ::testing::Test
{
protected:
    void SetUp() override
    {
        set_process_starter([this](const QString &, ChildStartFailure *) {
            auto child = std::make_unique<SimulatedChildProcess>();
            child_ = child->record();
            if (play) {
                play(*child);
            }
            return child;
        });
    }
    void TearDown() override { set_process_starter({}); }

    // Later steps of the child's part run from the request's own event loop, while it lives.
    static void later(SimulatedChildProcess &child, int ms, std::function<void()> step)
    {
        QTimer::singleShot(ms, &child, std::move(step));
    }

    std::function<void(SimulatedChildProcess &)> play;
    // What the program did with the last child.
    std::shared_ptr<const SimulatedChildProcess::Record> child_;
};

TEST_F(SimulatedProcess, TheAnswerComesInFramesAndTheProcessEndsByItself)
{
    play = [](SimulatedChildProcess &child) {
        Response head;
        head.status = 200;
        head.headers = {{"Content-Length", "5"}};
        head.url = ADDRESS;
        later(child, 10, [&child, head] {
            child.child_writes(wire::frame(wire::FrameType::Head, wire::encode_head(head))
                               + wire::frame(wire::FrameType::Alive, {})
                               + wire::frame(wire::FrameType::Data, "he"));
        });
        later(child, 20, [&child, head] {
            child.child_writes(wire::frame(wire::FrameType::Data, "llo")
                               + wire::frame(wire::FrameType::End, wire::encode_head(head)));
        });
    };
    RequestOptions options;
    options.wait_timeout_ms = 4000;
    options.overall_timeout_ms = 9000;
    options.headers = {{"User-Agent", "test"}};
    const Response answer = get(ADDRESS, options);
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, QByteArray("hello"));
    ASSERT_NE(child_, nullptr);
    EXPECT_TRUE(child_->finished);
    EXPECT_FALSE(child_->killed);

    // What the process was handed: the request with its plain options.
    const QByteArray sent = child_->sent;
    qsizetype at = 0;
    const auto payload = wire::read_request_payload([&](char *data, qsizetype size) {
        if (at + size > sent.size()) {
            return false;
        }
        std::copy_n(sent.constData() + at, size, data);
        at += size;
        return true;
    });
    ASSERT_TRUE(payload.has_value());
    EXPECT_EQ(at, sent.size());
    const wire::Request request = wire::decode_request(*payload);
    EXPECT_EQ(request.method, QByteArray("GET"));
    EXPECT_EQ(request.url, ADDRESS);
    EXPECT_EQ(request.options.wait_timeout_ms, 4000);
    EXPECT_EQ(request.options.overall_timeout_ms, 9000);
    EXPECT_EQ(request.options.headers, options.headers);
}

TEST_F(SimulatedProcess, AStuckProcessIsKilledWithTheTimeOutOfASilentServer)
{
    struct Case
    {
        const char *name;
        int wait_ms;
        int overall_ms;
        bool says_alive; // the process keeps saying it is alive, but never answers
        QString error;
    };
    const Case cases[] = {
        {"silent", 100, 0, false, QStringLiteral("сервер не отвечает дольше 0.1 с")},
        {"silent within an overall cap", 100, 60000, false,
         QStringLiteral("сервер не отвечает дольше 0.1 с")},
        {"alive but endless", 100, 1000, true,
         QStringLiteral("обмен с сервером длится дольше 1 с")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QTimer alive;
        alive.setInterval(300);
        play = [&](SimulatedChildProcess &child) {
            QObject::connect(&alive, &QTimer::timeout, &child, [&child] {
                child.child_writes(wire::frame(wire::FrameType::Alive, {}));
            });
            if (c.says_alive) {
                alive.start();
            }
        };
        RequestOptions options;
        options.wait_timeout_ms = c.wait_ms;
        options.overall_timeout_ms = c.overall_ms;
        QElapsedTimer took;
        took.start();
        EXPECT_EQ(error_text([&] { get(ADDRESS, options); }, ErrorKind::Timeout), c.error);
        // Never before the process's own time-out and its margin.
        const int first = c.says_alive ? c.overall_ms : c.wait_ms;
        EXPECT_GE(took.elapsed(), first + PROCESS_MARGIN_MS);
        ASSERT_NE(child_, nullptr);
        EXPECT_TRUE(child_->killed);
        alive.stop();
    }
}

TEST_F(SimulatedProcess, AProcessThatEndsWithoutAnAnswerIsANetworkError)
{
    play = [](SimulatedChildProcess &child) {
        later(child, 10, [&child] {
            child.child_writes(wire::frame(wire::FrameType::Alive, {}));
            child.child_closes({ChildExit::Kind::Exited, 3});
        });
    };
    EXPECT_EQ(error_text([] { get(ADDRESS); }, ErrorKind::Network),
              QStringLiteral("сетевой процесс завершился, не дав ответа (код 3)"));
    EXPECT_FALSE(child_->killed);
}

// The window's close and the requests to end the program end the application's event loop,
// and with it every local loop of its thread: a request waiting there ends as aborted, its
// process killed, and so does one made after.
TEST_F(SimulatedProcess, TheApplicationsExitEndsARequestAsAborted)
{
    QTimer::singleShot(50, [] { QCoreApplication::exit(0); });
    RequestOptions options;
    options.wait_timeout_ms = 60000;
    EXPECT_EQ(error_text([&] { get(ADDRESS, options); }, ErrorKind::Aborted),
              QStringLiteral("запрос прерван"));
    EXPECT_TRUE(child_->killed);
    EXPECT_EQ(error_text([&] { get(ADDRESS, options); }, ErrorKind::Aborted),
              QStringLiteral("запрос прерван"));
    EXPECT_TRUE(child_->killed);
    // The application's own loop clears the exit again for the tests that follow.
    QTimer::singleShot(0, [] { QCoreApplication::exit(0); });
    QCoreApplication::exec();
}

// Stand-ins named kmzd-net: shell scripts that never answer.
class StandInProcess : public ::testing::Test
{
protected:
    void use(const QByteArray &script)
    {
        stand_in.emplace(script);
        ASSERT_TRUE(stand_in->ok());
    }

    std::optional<km::test::NetStandIn> stand_in;
    std::optional<km::test::ScopedEnv> helper;
};

TEST_F(StandInProcess, AStoppedOrMuteProcessEndsTheRequestAndIsReaped)
{
    struct Case
    {
        const char *name;
        QByteArray script;
    };
    const Case cases[] = {
        {"stops itself", "kill -STOP $$"},
        {"never writes", "while read -r _ <&3; do :; done"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        use(c.script);
        RequestOptions options;
        options.wait_timeout_ms = 200;
        options.overall_timeout_ms = 400;
        EXPECT_EQ(error_text([&] { get(ADDRESS, options); }, ErrorKind::Timeout),
                  QStringLiteral("сервер не отвечает дольше 0.2 с"));
        EXPECT_TRUE(km::test::child_processes(QStringLiteral("kmzd-net")).isEmpty())
            << "killed and reaped";
    }
}

TEST_F(StandInProcess, AProcessThatCannotStartIsANetworkError)
{
    helper.emplace("KEMRI_TEST_NET_HELPER", QStringLiteral("/nonexistent/kmzd-net"));
    EXPECT_EQ(error_text([] { get(ADDRESS); }, ErrorKind::Network),
              QStringLiteral("не удалось запустить сетевой процесс /nonexistent/kmzd-net: ")
                  + QString::fromLocal8Bit(std::strerror(ENOENT)));
}

} // namespace
