// The requests to end the program that the session sends (logout, the service manager, a
// terminal) take the way of the tray's "Выход": the closing lines, the label in hand printed,
// exit code 0, and a line that says how many answered numbers were left unprinted.

#include "tests/robust/kmzd_run.h"
#include "tests/support/test_time.h"

#include <csignal>

namespace km::robust {
namespace {

struct SignalCase
{
    const char *name;
    int number;
};

void PrintTo(const SignalCase &c, std::ostream *os)
{
    *os << c.name;
}

class EndRequests : public KmzdTest, public testing::WithParamInterface<SignalCase>
{
};

const QString PRINTER = QStringLiteral("Slow Printer");

TEST_P(EndRequests, TakeTheWayOfTheTraysExit)
{
    constexpr int POSTED = 5;
    // Every document and page call takes 400 ms: a label is in hand for about 1.6 s.
    declare_printers(QStringLiteral("[slow]\nname=Slow Printer\ndelay_ms=400\n"));
    write_settings({{QStringLiteral("printer"), PRINTER},
                    {QStringLiteral("label_size"), QStringLiteral("58x40")}});
    ASSERT_TRUE(start());
    ASSERT_TRUE(start_listening()) << output().right(2000).toStdString();
    for (int i = 1; i <= POSTED; ++i) {
        ASSERT_EQ(post_number(QString::number(i)), 200);
    }
    // The second number is queued, so the idle worker took the first one before it: the
    // signal comes with a label in hand and none printed yet.
    ASSERT_TRUE(e2e::wait_until([&] {
        return log_messages().contains(
            QStringLiteral("Режим браузера: номер '2' отправлен в очередь на печать."));
    }));
    ASSERT_EQ(document_count(PRINTER), 0);
    ASSERT_EQ(::kill(static_cast<pid_t>(pid()), GetParam().number), 0);
    ASSERT_TRUE(program_.waitForFinished(test::scaled_ms(30000)));
    EXPECT_EQ(program_.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(program_.exitCode(), 0);

    const QStringList messages = log_messages();
    const qsizetype signalled =
        messages.indexOf(QStringLiteral("Получен сигнал ") + QString::fromLatin1(GetParam().name)
                         + QStringLiteral(": программа закрывается."));
    ASSERT_GE(signalled, 0) << messages.join(QLatin1Char('\n')).toStdString();
    const QStringList after = messages.mid(signalled + 1);
    EXPECT_EQ(after.first(), QStringLiteral("=== ПРОГРАММА ЗАКРЫВАЕТСЯ ==="));
    EXPECT_TRUE(after.contains(QStringLiteral("WEB_SERVER: Сервер штатно остановлен.")));
    const int printed = document_count(PRINTER);
    EXPECT_GE(printed, 1) << "the label in hand is finished";
    EXPECT_EQ(printed_numbers(PRINTER).mid(0, 1), QStringList{QStringLiteral("1")});
    const QStringList left =
        after.filter(QStringLiteral("При закрытии остались ненапечатанными этикеток: "));
    if (printed < POSTED) {
        EXPECT_EQ(left,
                  QStringList{QStringLiteral("При закрытии остались ненапечатанными этикеток: ")
                              + QString::number(POSTED - printed)});
    } else {
        EXPECT_TRUE(left.isEmpty());
    }
}

INSTANTIATE_TEST_SUITE_P(EachSignal,
                         EndRequests,
                         testing::Values(SignalCase{"SIGTERM", SIGTERM},
                                         SignalCase{"SIGINT", SIGINT},
                                         SignalCase{"SIGHUP", SIGHUP}),
                         testing::PrintToStringParamName());

} // namespace
} // namespace km::robust
