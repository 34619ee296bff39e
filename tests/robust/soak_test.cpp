// Twenty thousand browser numbers through the real program and the virtual printer: every
// request is answered, every number is logged once and printed exactly once, and the
// program's memory stays flat.

#include "tests/robust/kmzd_run.h"
#include "tests/support/test_env.h"

#include <QDir>
#include <QFile>
#include <QHash>
#include <QTemporaryDir>

#include <atomic>
#include <thread>
#include <vector>

namespace km::robust {
namespace {

using Soak = KmzdTest;

// KM_SOAK_NUMBERS lowers the count for slow builds (the sanitized run).
int soak_numbers()
{
    bool ok = false;
    const int wanted = qEnvironmentVariableIntValue("KM_SOAK_NUMBERS", &ok);
    return ok && wanted > 0 ? wanted : 20000;
}

TEST_F(Soak, EveryNumberAnsweredLoggedAndPrintedOnce)
{
    // A small label printer keeps the pages quick to write; the road is the same.
    declare_printers(QStringLiteral("[soak]\nname=Soak Printer\ndpi_x=96\ndpi_y=96\n"));
    write_settings({{QStringLiteral("printer"), QStringLiteral("Soak Printer")},
                    {QStringLiteral("label_size"), QStringLiteral("58x40")}});
    // The pages land in memory where the machine has a memory file system: every page is
    // synced to the disk before it is renamed into place, and the soak measures the program,
    // not the disk.
    QTemporaryDir memory_pages(QStringLiteral("/dev/shm/km_soak_XXXXXX"));
    if (memory_pages.isValid()) {
        QDir().mkpath(test::data_file(QStringLiteral("printed")));
        ASSERT_TRUE(QFile::link(memory_pages.path(),
                                test::data_file(QStringLiteral("printed/Soak Printer"))));
    }
    ASSERT_TRUE(start());
    ASSERT_TRUE(start_listening()) << output().right(2000).toStdString();

    const int total = soak_numbers();
    const QString printer = QStringLiteral("Soak Printer");
    // The browser page waits for each reply; a few tabs post at once.
    constexpr int CLIENTS = 4;
    std::atomic<int> next{0};
    std::atomic<int> unanswered{0};
    std::vector<std::thread> clients;
    double rss_warm = 0;
    for (int c = 0; c < CLIENTS; ++c) {
        clients.emplace_back([&, c] {
            for (int i = next++; i < total; i = next++) {
                if (post_number(QString::number(100000 + i), 2 + (c * 61 + i) % 250) != 200) {
                    ++unanswered;
                }
            }
        });
    }
    for (std::thread &client : clients) {
        client.join();
    }
    EXPECT_EQ(unanswered.load(), 0);

    // The printer works through the queue; memory is read once the first tenth is printed
    // (fonts, printer and caches in place) and again at the end.
    ASSERT_TRUE(e2e::wait_until([&] { return document_count(printer) >= total / 10; }, 120000));
    rss_warm = resident_mb();
    ASSERT_TRUE(e2e::wait_until([&] { return document_count(printer) >= total; }, 240000))
        << document_count(printer) << " of " << total;
    const double rss_end = resident_mb();

    const QStringList printed = printed_numbers(printer);
    QHash<QString, int> times_printed;
    for (const QString &number : printed) {
        ++times_printed[number];
    }
    QHash<QString, int> times_logged;
    const QString received = QStringLiteral("WEB_SERVER: Получен номер '");
    for (const QString &line : log_messages()) {
        if (line.startsWith(received)) {
            ++times_logged[line.mid(received.size()).section(QLatin1Char('\''), 0, 0)];
        }
    }
    int wrong_prints = 0;
    int wrong_logs = 0;
    for (int i = 0; i < total; ++i) {
        const QString number = QString::number(100000 + i);
        wrong_prints += times_printed.value(number) == 1 ? 0 : 1;
        wrong_logs += times_logged.value(number) == 1 ? 0 : 1;
    }
    EXPECT_EQ(wrong_prints, 0) << "numbers not printed exactly once";
    EXPECT_EQ(wrong_logs, 0) << "numbers not logged exactly once";
    EXPECT_FALSE(log_messages().join(QLatin1Char('\n')).contains(QStringLiteral("[PRINT ERROR]")));

    // Flat: what the queue of numbers took while it was full has been given back. (Under
    // AddressSanitizer freed memory is held back on purpose, so the figure says nothing.)
    const double growth = rss_end - rss_warm;
#ifndef __SANITIZE_ADDRESS__
    EXPECT_LT(growth, 20.0) << "warm " << rss_warm << " MB, end " << rss_end << " MB";
#else
    static_cast<void>(growth);
#endif
    EXPECT_TRUE(close());
}

} // namespace
} // namespace km::robust

namespace km::robust {
namespace {

using BrowserInput = KmzdTest;

// A number with line breaks in it (the page's script sends what the marketplace's page holds)
// is printed as sent, but every log line about it stays one line: the log cannot be forged.
TEST_F(BrowserInput, LineBreaksInANumberCannotForgeLogLines)
{
    write_settings({{QStringLiteral("printer"), QStringLiteral("Virtual Label Printer")},
                    {QStringLiteral("label_size"), QStringLiteral("58x40")}});
    ASSERT_TRUE(start());
    ASSERT_TRUE(start_listening()) << output().right(2000).toStdString();
    const QString forged = QStringLiteral("7\r\n[23:59:59.999] forged\n[23:59:59.999] forged");
    ASSERT_EQ(post_number(forged), 200);
    ASSERT_TRUE(e2e::wait_until(
        [&] { return document_count(QStringLiteral("Virtual Label Printer")) == 1; }));

    const QStringList messages = log_messages();
    EXPECT_TRUE(messages.filter(QStringLiteral("forged")).size() >= 2)
        << "the number is logged by the intake and the display";
    for (const QString &message : messages) {
        EXPECT_FALSE(message.startsWith(QStringLiteral("forged"))) << message.toStdString();
    }
    EXPECT_TRUE(close());
}

} // namespace
} // namespace km::robust
