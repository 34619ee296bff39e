// A network process that stops answering does not take the program with it: with a stand-in
// kmzd-net that stops itself or never writes, the update check ends with the time-out of a
// silent server, the Start hotkey is handled and the intake answers, and the window's close
// or a request to end ends the program at once, the stand-in killed and reaped.

#include "tests/robust/kmzd_run.h"
#include "tests/support/test_env.h"
#include "tests/support/test_time.h"

#include <QElapsedTimer>

#include <csignal>

namespace km::robust {
namespace {

const QString CHECK_STARTED =
    QStringLiteral("UPDATER: Запуск проверки. Текущая версия: 3.6.0, Алиас: zud");
const QString CHECK_TIMED_OUT =
    QStringLiteral("Ошибка проверки обновлений: сервер не отвечает дольше 5 с");

struct StandIn
{
    const char *name;
    const char *script;
};

void PrintTo(const StandIn &s, std::ostream *os)
{
    *os << s.name;
}

const StandIn STAND_INS[] = {{"StopsItself", "kill -STOP $$"},
                             {"NeverWrites", "while read -r _ <&3; do :; done"}};

class StuckNetworkProcess : public KmzdTest
{
protected:
    void use(const StandIn &stand_in)
    {
        net_helper_.emplace(stand_in.script);
        ASSERT_TRUE(net_helper_->ok());
    }

    // Starts the program and waits until its update check waits on the stand-in; the
    // stand-in's pid.
    qint64 start_and_stall()
    {
        declare_printers(QStringLiteral("[label]\nname=Label Printer\n"));
        write_settings({{QStringLiteral("printer"), QStringLiteral("Label Printer")},
                        {QStringLiteral("label_size"), QStringLiteral("58x40")}});
        if (!start() || !e2e::wait_until([&] { return log_messages().contains(CHECK_STARTED); })
            || !e2e::wait_until([&] {
                   return !test::child_processes(QStringLiteral("kmzd-net"), pid()).isEmpty();
               })) {
            return 0;
        }
        return test::child_processes(QStringLiteral("kmzd-net"), pid()).value(0);
    }

    std::optional<test::NetStandIn> net_helper_;
};

class UpdateCheck : public StuckNetworkProcess, public testing::WithParamInterface<StandIn>
{
};

TEST_P(UpdateCheck, EndsWithItsTimeOutWhileTheWindowAndTheIntakeWorkOn)
{
    use(GetParam());
    const qint64 stand_in = start_and_stall();
    ASSERT_NE(stand_in, 0) << output().right(2000).toStdString();
    ASSERT_TRUE(start_listening()) << output().right(2000).toStdString();
    EXPECT_EQ(post_number(QStringLiteral("101")), 200);
    ASSERT_TRUE(e2e::wait_until([&] { return log_messages().contains(CHECK_TIMED_OUT); }))
        << log_messages().join(QLatin1Char('\n')).toStdString();
    EXPECT_NE(::kill(static_cast<pid_t>(stand_in), 0), 0) << "the check's stand-in is reaped";
    EXPECT_EQ(post_number(QStringLiteral("102")), 200);
    EXPECT_TRUE(close());
}

INSTANTIATE_TEST_SUITE_P(EachStandIn,
                         UpdateCheck,
                         testing::ValuesIn(STAND_INS),
                         testing::PrintToStringParamName());

struct Ending
{
    const char *name;
    int signal; // 0: the window's close
};

void PrintTo(const Ending &e, std::ostream *os)
{
    *os << e.name;
}

class EndingDuringTheCheck : public StuckNetworkProcess, public testing::WithParamInterface<Ending>
{
};

TEST_P(EndingDuringTheCheck, EndsTheProgramAtOnceAndTheStandInWithIt)
{
    use(STAND_INS[0]);
    const qint64 stand_in = start_and_stall();
    ASSERT_NE(stand_in, 0) << output().right(2000).toStdString();
    QElapsedTimer took;
    took.start();
    if (GetParam().signal == 0) {
        const QList<quint64> windows = e2e::find_windows(display_->name(), WINDOW_TITLE);
        ASSERT_FALSE(windows.isEmpty());
        ASSERT_TRUE(e2e::request_close(display_->name(), windows.first()));
    } else {
        ASSERT_EQ(::kill(static_cast<pid_t>(pid()), GetParam().signal), 0);
    }
    ASSERT_TRUE(program_.waitForFinished(test::scaled_ms(30000)));
    // Well before the check's own deadline (5 s of silence and the margin) would have ended it.
    EXPECT_LT(took.elapsed(), test::scaled_ms(4000));
    EXPECT_EQ(program_.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(program_.exitCode(), 0);
    const QStringList messages = log_messages();
    EXPECT_TRUE(messages.contains(QStringLiteral("=== ПРОГРАММА ЗАКРЫВАЕТСЯ ===")));
    EXPECT_FALSE(messages.contains(CHECK_TIMED_OUT));
    EXPECT_NE(::kill(static_cast<pid_t>(stand_in), 0), 0) << "the stand-in is gone";
}

INSTANTIATE_TEST_SUITE_P(EachWay,
                         EndingDuringTheCheck,
                         testing::Values(Ending{"WindowClose", 0},
                                         Ending{"SIGTERM", SIGTERM},
                                         Ending{"SIGINT", SIGINT},
                                         Ending{"SIGHUP", SIGHUP}),
                         testing::PrintToStringParamName());

} // namespace
} // namespace km::robust
