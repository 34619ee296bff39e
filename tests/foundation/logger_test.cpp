#include "foundation/app_paths.h"
#include "foundation/call_trace.h"
#include "foundation/km_logger.h"
#include "platform/call_stack.h"
#include "platform/spooler.h"
#include "platform/virtual_printer.h"
#include "tests/e2e/e2e_support.h"
#include "tests/support/required_tools.h"
#include "tests/support/test_env.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QMessageBox>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <clocale>
#include <csignal>
#include <cstring>
#include <elf.h>
#include <sys/resource.h>
#include <thread>
#include <ctime>

namespace {

using km::test::FakeClock;

// The date gives the file name log_2025-01-10.log, and the milliseconds make the stamp
// 12:03:04.123, so a lost or unpadded fraction would show.
const QDateTime NOON(QDate(2025, 1, 10), QTime(12, 3, 4, 123));

QString log_path(const QString &date)
{
    return km::test::data_file(QStringLiteral("log_") + date + QStringLiteral(".log"));
}

TEST(Logger, EchoesOnlyBeforeInit)
{
    // With an empty path function the logger has nowhere to write: the line goes to stdout without
    // a stamp, and not even the data folder is made.
    km::init_logger({});
    testing::internal::CaptureStdout();
    km::log_event(QStringLiteral("x"));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "x\n");
    EXPECT_FALSE(QFileInfo::exists(km::test::data_folder()));
}

TEST(Logger, NewFileStartsWithHeaderThenTheLine)
{
    FakeClock clock(NOON);
    clock.install();
    km::log_event(QStringLiteral("первая"));
    // 123 + 877 is 1000 ms, so the next stamp must carry into the seconds and still show three
    // digits: 12:03:05.000.
    clock.advance_ms(877);
    km::log_event(QStringLiteral("вторая\nстрока"));

    const QString text = km::test::read_text(log_path(QStringLiteral("2025-01-10")));
    // The file opens with a line break, so index 0 is empty and the header's two frames are at 1
    // and 9. The second message holds a newline and takes up 11 and 12, with one stamp for both
    // lines.
    const QStringList lines = text.split(QStringLiteral("\r\n"));
    ASSERT_GE(lines.size(), 13);
    EXPECT_EQ(lines[0], QString());
    EXPECT_EQ(lines[1], QString(63, QLatin1Char('=')));
    EXPECT_EQ(lines[2], QStringLiteral("=== LOG SESSION START: 2025-01-10 12:03:04 ==="));
    EXPECT_EQ(lines[3], QStringLiteral("App:       Kemri_ZUD (v. 3.6.0)"));
    EXPECT_TRUE(lines[4].startsWith(QStringLiteral("Env:       Compiled EXE | Admin: ")));
    EXPECT_TRUE(lines[5].startsWith(QStringLiteral("OS:        Linux-")));
    EXPECT_TRUE(lines[6].startsWith(QStringLiteral("Processor: ")));
    EXPECT_TRUE(lines[7].endsWith(QStringLiteral(" GB")));
    EXPECT_TRUE(lines[8].startsWith(QStringLiteral("Display:   ")));
    EXPECT_EQ(lines[9], QString(63, QLatin1Char('=')));
    EXPECT_EQ(lines[10], QStringLiteral("[12:03:04.123] первая"));
    EXPECT_EQ(lines[11], QStringLiteral("[12:03:05.000] вторая"));
    EXPECT_EQ(lines[12], QStringLiteral("строка"));
    EXPECT_EQ(text.count(QStringLiteral("LOG SESSION START")), 1);
    // Finds a \n without a \r before it, so the newline inside the message must have become \r\n
    // as well. A \n as the very first character would not match, but the empty lines[0] already
    // excludes that.
    EXPECT_FALSE(text.contains(QRegularExpression(QStringLiteral("[^\r]\n"))));
}

TEST(Logger, DeletedFileGetsNewHeaderAndDayChangeOpensNewFile)
{
    FakeClock clock(NOON);
    clock.install();
    km::log_event(QStringLiteral("a"));
    // The file vanishes between two lines of the same day. Whether a header is due must therefore
    // depend on the file itself, not on a note that today's header was written.
    ASSERT_TRUE(QFile::remove(log_path(QStringLiteral("2025-01-10"))));
    km::log_event(QStringLiteral("b"));
    EXPECT_TRUE(km::test::read_text(log_path(QStringLiteral("2025-01-10")))
                    .startsWith(QStringLiteral("\r\n====")));
    // One second into the next day: the new file needs its own header with the new date, although
    // the process and its logger keep running.
    clock.set(QDateTime(QDate(2025, 1, 11), QTime(0, 0, 1)));
    km::log_event(QStringLiteral("c"));
    const QString next = km::test::read_text(log_path(QStringLiteral("2025-01-11")));
    EXPECT_TRUE(next.contains(QStringLiteral("=== LOG SESSION START: 2025-01-11 00:00:01 ===")));
    EXPECT_TRUE(next.endsWith(QStringLiteral("[00:00:01.000] c\r\n")));
}

TEST(Logger, AFolderRemovedWhileRunningIsMadeAgainForTheNextLine)
{
    FakeClock clock(NOON);
    clock.install();
    km::log_event(QStringLiteral("a"));
    // Goes further than a deleted file: without its folder the file can't be created either, so
    // the folder must come back before the line can be written.
    ASSERT_TRUE(QDir(km::test::data_folder()).removeRecursively());
    km::log_event(QStringLiteral("b"));
    const QString text = km::test::read_text(log_path(QStringLiteral("2025-01-10")));
    EXPECT_TRUE(text.startsWith(QStringLiteral("\r\n====")));
    EXPECT_TRUE(text.endsWith(QStringLiteral("[12:03:04.123] b\r\n")));
}

TEST(Logger, LinesWithoutAClockCarryTheLocalTimeOfTheSystemsZone)
{
    // A zone far from UTC, so that a missed offset shows; the logging thread is new, so it
    // looks the zone up afresh.
    const km::test::ScopedEnv zone("TZ", QStringLiteral("Asia/Kamchatka"));
    // The C library may hold on to the zone it read earlier; tzset makes it read TZ again.
    tzset();
    QDateTime before;
    QDateTime after;
    std::thread([&] {
        before = QDateTime::currentDateTime();
        km::log_event(QStringLiteral("время"));
        after = QDateTime::currentDateTime();
    }).join();
    // Kamchatka is at UTC+12, which is 43200 seconds. If the zone were not picked up, both
    // readings and the stamp could be in UTC and the comparison below would prove nothing.
    ASSERT_EQ(before.offsetFromUtc(), 12 * 3600);
    const QString text =
        km::test::read_text(log_path(before.date().toString(QStringLiteral("yyyy-MM-dd"))));
    // Twelve characters is the length of HH:mm:ss.zzz, and the $ ties the match to the end of the
    // file, so an earlier line can't be taken for this one.
    const QRegularExpression last(QStringLiteral("\\[([0-9:.]{12})\\] время\r\n$"));
    const QRegularExpressionMatch match = last.match(text);
    ASSERT_TRUE(match.hasMatch()) << text.right(200).toStdString();
    const QTime stamp = QTime::fromString(match.captured(1), QStringLiteral("HH:mm:ss.zzz"));
    // Times of day start again at 0 at midnight. If the date changes between the two readings, the
    // stamp can't be placed between them and the check is left out.
    if (after.date() == before.date()) {
        EXPECT_LE(before.time().msecsSinceStartOfDay(), stamp.msecsSinceStartOfDay());
        EXPECT_GE(after.time().msecsSinceStartOfDay(), stamp.msecsSinceStartOfDay());
    }
}

TEST(Logger, ConcurrentLinesArriveWhole)
{
    constexpr int THREADS = 8;
    constexpr int LINES = 2000;
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < LINES; ++i) {
                km::log_event(QStringLiteral("thread %1 line %2 ").arg(t).arg(i)
                              + QString(100, QLatin1Char('x')));
            }
        });
    }
    // The file is read after the last join; before that, lines could still be on their way.
    for (auto &thread : threads) {
        thread.join();
    }
    const QString text = km::test::todays_log();
    // Eight threads may compete for the day's first line, yet one of them alone may write the
    // header.
    EXPECT_EQ(text.count(QStringLiteral("LOG SESSION START")), 1);
    // Anchored at both ends, so a line that is cut, or has part of another thread's line inside
    // it, fails to match. The count at the end catches lines that were lost whole: 8 * 2000 =
    // 16000.
    const QRegularExpression line(
        QStringLiteral("^\\[\\d\\d:\\d\\d:\\d\\d\\.\\d{3}\\] thread \\d line \\d+ x{100}$"));
    int count = 0;
    for (const QString &l : text.split(QStringLiteral("\r\n"))) {
        if (l.contains(QStringLiteral("thread "))) {
            EXPECT_TRUE(line.match(l).hasMatch()) << l.toStdString();
            ++count;
        }
    }
    EXPECT_EQ(count, THREADS * LINES);
}

// One start of the program: the files found in the folder, the date of the start, and the files
// that must remain after the first line. The name also serves as the case's own root folder.
struct RotationCase
{
    const char *name;
    QStringList present;
    QDate today;
    QStringList expected_left;
};

TEST(Logger, RotationKeepsTodayAndThreeNewestOfEachPattern)
{
    QStringList ten;
    for (int day = 1; day <= 10; ++day) {
        // Padding the day to two digits keeps the order of names the same as the order of dates;
        // unpadded, day 10 would sort before day 2.
        ten << QStringLiteral("log_2025-01-%1.log").arg(day, 2, 10, QLatin1Char('0'));
    }
    const QStringList debug = {QStringLiteral("debug_1.log"), QStringLiteral("debug_2.log"),
                               QStringLiteral("debug_3.log"), QStringLiteral("debug_4.log"),
                               QStringLiteral("debug_5.log")};
    // Each name just misses the patterns: something after .log, something before debug_, another
    // extension, no underscore, a capital L. They must survive, which also shows that matching
    // minds upper and lower case.
    const QStringList others = {QStringLiteral("debug_0.log.bak"), QStringLiteral("my_debug_0.log"),
                                QStringLiteral("log_0.txt"), QStringLiteral("log.log"),
                                QStringLiteral("Log_2000-01-01.log")};
    // Today's file is kept on top of the three newest others. On the 10th, ten.mid(6) is days 7 to
    // 10: today and three older ones. On the 11th, ten.mid(7) is days 8 to 10, and the day's own
    // file is added by the first line.
    const RotationCase cases[] = {
        {"today present", ten, QDate(2025, 1, 10), ten.mid(6)},
        {"today not yet created", ten, QDate(2025, 1, 11),
         ten.mid(7) + QStringList{QStringLiteral("log_2025-01-11.log")}},
        {"three or fewer", ten.mid(0, 3), QDate(2025, 1, 11),
         ten.mid(0, 3) + QStringList{QStringLiteral("log_2025-01-11.log")}},
        {"debug files", debug, QDate(2025, 1, 11),
         debug.mid(2) + QStringList{QStringLiteral("log_2025-01-11.log")}},
        // The patterns' star matches nothing too; other names are never the log's.
        {"other names", debug + QStringList{QStringLiteral("debug_.log")} + others,
         QDate(2025, 1, 11),
         debug.mid(2) + others + QStringList{QStringLiteral("log_2025-01-11.log")}},
    };
    for (const RotationCase &c : cases) {
        // A fresh process as far as the logger knows: a new data folder and rotation state.
        const QString root =
            km::test::programdata_root() + QLatin1Char('/') + QString::fromLatin1(c.name);
        qputenv("PROGRAMDATA", root.toLocal8Bit());
        const km::PathFunc paths = km::create_app_path_getter(QStringLiteral("Kemri_ZUD"));
        const QString folder = paths(QString());
        for (const QString &name : c.present) {
            QFile f(folder + QLatin1Char('/') + name);
            ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        }
        km::reset_logger_state_for_testing();
        km::init_logger(paths, QStringLiteral("Kemri_ZUD"), QStringLiteral("3.6.0"));
        // The clock is installed after init_logger, yet its date decides what stays, so the
        // rotation has to run with the first line and not during init. By another date, day 10
        // would count as one of the three and day 7 would go.
        FakeClock clock(QDateTime(c.today, QTime(8, 0)));
        clock.install();
        km::log_event(QStringLiteral("start"));
        QStringList left = QDir(folder).entryList(QDir::Files, QDir::Name);
        QStringList expected = c.expected_left;
        // The expected names are listed group by group, while entryList returns them by name, so
        // they are sorted before the comparison.
        expected.sort();
        EXPECT_EQ(left, expected) << c.name;

        // Only once per process: new old files stay until the next start.
        QFile old(folder + QStringLiteral("/log_2000-01-01.log"));
        ASSERT_TRUE(old.open(QIODevice::WriteOnly));
        old.close();
        km::log_event(QStringLiteral("again"));
        EXPECT_TRUE(QFile::exists(old.fileName())) << c.name;
    }
}

// An old log that cannot be deleted (immutable, which stops root too) is passed over: the
// other old files still go, and the rotation counts as done.
TEST(Logger, RotationPassesOverAFileThatCannotBeDeleted)
{
    const km::PathFunc paths = km::create_app_path_getter(QStringLiteral("Kemri_ZUD"));
    const QString folder = paths(QString());
    QStringList six;
    for (int day = 1; day <= 6; ++day) {
        six << QStringLiteral("log_2025-01-0%1.log").arg(day);
        QFile f(folder + QLatin1Char('/') + six.last());
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    }
    // The second oldest: one deletion before it, one after.
    const QString stuck = folder + QLatin1Char('/') + six[1];
    if (!km::test::set_immutable(stuck, true)) {
        GTEST_SKIP() << "the file system does not take the immutable attribute here";
    }
    // Setting up the folder comes first, then the reset, then init_logger: the rotation runs once
    // after a reset, so the six files must be there before the first line.
    km::reset_logger_state_for_testing();
    km::init_logger(paths, QStringLiteral("Kemri_ZUD"), QStringLiteral("3.6.0"));
    FakeClock clock(QDateTime(QDate(2025, 1, 10), QTime(8, 0)));
    clock.install();
    km::log_event(QStringLiteral("start"));
    const QStringList after_first = QDir(folder).entryList(QDir::Files, QDir::Name);
    // Done: a deletable old file made now stays until the next start.
    QFile late(folder + QStringLiteral("/log_2000-01-01.log"));
    ASSERT_TRUE(late.open(QIODevice::WriteOnly));
    late.close();
    km::log_event(QStringLiteral("again"));
    const bool late_kept = QFile::exists(late.fileName());
    // The mark comes off before the results are compared, since a file that carries it could not
    // be removed with its folder afterwards.
    km::test::set_immutable(stuck, false);

    // Days 4 to 6 are the three newest and stay by the rule. Day 2 stays because of the mark, and
    // days 1 and 3 are gone; day 3 shows that the failure at day 2 did not end the loop.
    EXPECT_EQ(after_first,
              (QStringList{six[1], six[3], six[4], six[5], QStringLiteral("log_2025-01-10.log")}));
    EXPECT_TRUE(late_kept);
}

TEST(Logger, DebugModeSwitchesDebugLines)
{
    FakeClock clock(NOON);
    clock.install();
    km::log_debug(QStringLiteral("hidden"));
    // Switching writes a line of its own in both directions, so the log shows where debug lines
    // begin and end. The line sent before this call must leave no trace, not even later.
    km::set_debug_mode(true);
    km::log_debug(QStringLiteral("x"));
    km::set_debug_mode(false);
    km::log_debug(QStringLiteral("y"));
    const QString text = km::test::read_text(log_path(QStringLiteral("2025-01-10")));
    EXPECT_FALSE(text.contains(QStringLiteral("hidden")));
    EXPECT_TRUE(text.contains(QStringLiteral("] === РЕЖИМ ОТЛАДКИ ВКЛЮЧЕН ===\r\n")));
    EXPECT_TRUE(text.contains(QStringLiteral("] [DEBUG] x\r\n")));
    EXPECT_TRUE(text.contains(QStringLiteral("] === РЕЖИМ ОТЛАДКИ ВЫКЛЮЧЕН ===\r\n")));
    EXPECT_FALSE(text.contains(QStringLiteral("[DEBUG] y")));
}

TEST(Logger, UnwritableFileIsReportedOnStdoutAndCallerGoesOn)
{
    // The day's file name is taken by a folder, so it cannot be opened for appending.
    const QString blocked = km::test::programdata_root() + QStringLiteral("/blocked");
    km::init_logger([blocked](const QString &name) {
        QDir().mkpath(blocked + QLatin1Char('/') + name);
        return blocked + QLatin1Char('/') + name;
    });
    testing::internal::CaptureStdout();
    km::log_event(QStringLiteral("msg"));
    const std::string out = testing::internal::GetCapturedStdout();
    // With start position 0, rfind can match at the beginning alone, so this is a test for a
    // prefix: first the message itself, then the report. The rest, the reason for the failure, is
    // left open.
    EXPECT_EQ(out.rfind("msg\nCRITICAL: Не удалось записать в лог-файл: ", 0), 0u) << out;
}

TEST(Logger, LineThatDoesNotFitOnTheDiskLeavesNoCutLineBehind)
{
    FakeClock clock(NOON);
    clock.install();
    km::log_event(QStringLiteral("первая"));
    const QString path = log_path(QStringLiteral("2025-01-10"));
    // The limit below counts bytes. A Cyrillic letter is one character in a QString but two bytes
    // in UTF-8, so the text's length would give too low a limit.
    const QByteArray before = km::test::read_text(path).toUtf8();

    // A file-size limit a few bytes past the file's end stands for a disk that fills up in
    // the middle of the next line: the write takes part of it, then fails.
    std::signal(SIGXFSZ, SIG_IGN);
    // With SIGXFSZ ignored, a write past the limit fails with an error code; by default the signal
    // would end the process.
    rlimit old_limit{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
    rlimit small = old_limit;
    // Ten bytes are fewer than the 15 of the stamp and its space, so the write breaks off inside
    // the stamp. The hard limit stays as it was, which lets the old soft limit be set again
    // without special rights.
    small.rlim_cur = static_cast<rlim_t>(before.size()) + 10;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    testing::internal::CaptureStdout();
    km::log_event(QStringLiteral("вторая строка, которой не хватило места на диске"));
    const std::string out = testing::internal::GetCapturedStdout();
    // The limit applies to whatever file the process writes, so it is lifted before the checks and
    // before the third line.
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &old_limit), 0);

    EXPECT_NE(out.find("CRITICAL: Не удалось записать в лог-файл: "), std::string::npos) << out;
    // The part that did get written must be taken off again. Otherwise the third line would be
    // glued to the remains of the second.
    EXPECT_EQ(km::test::read_text(path).toUtf8(), before);
    km::log_event(QStringLiteral("третья"));
    EXPECT_TRUE(
        km::test::read_text(path).endsWith(QStringLiteral("\r\n[12:03:04.123] третья\r\n")));
}

// A numeric locale with a decimal comma, as a Russian desktop has (the application object
// takes the user's locale); compiled on the fly. Empty when localedef cannot make it.
QString make_comma_locale(const QTemporaryDir &dir)
{
    QFile source(dir.filePath(QStringLiteral("comma_source")));
    if (!source.open(QIODevice::WriteOnly)) {
        return {};
    }
    source.write("LC_NUMERIC\ndecimal_point \",\"\nthousands_sep \"\"\ngrouping -1\n"
                 "END LC_NUMERIC\n");
    source.close();
    QProcess localedef;
    // The source defines LC_NUMERIC alone, and localedef warns about the missing categories. The
    // -c option makes it write its output in spite of warnings.
    localedef.start(QStringLiteral("localedef"),
                    {QStringLiteral("-c"), QStringLiteral("-i"), source.fileName(),
                     QStringLiteral("-f"), QStringLiteral("UTF-8"),
                     dir.filePath(QStringLiteral("comma.UTF-8"))});
    localedef.waitForFinished();
    // Success is judged by the file on disk, not by localedef's exit code. If the program could
    // not be started at all, the file is missing too and the name comes back empty.
    return QFileInfo::exists(dir.filePath(QStringLiteral("comma.UTF-8/LC_NUMERIC")))
               ? QStringLiteral("comma.UTF-8")
               : QString();
}

TEST(Logger, MemoryTextRoundsTiesToEvenWithAPointInAnyLocale)
{
    // A GB is 2^30 bytes here. 1207959552 bytes are exactly 1.125 GB, a tie that goes to the even
    // digit, hence 1.12 and not 1.13. 1218445312 bytes are about 1.1348 GB and round to 1.13 in
    // the ordinary way.
    const std::pair<quint64, const char *> cases[] = {
        {17179869184ull, "16.00 GB"},
        {17064542208ull, "15.89 GB"},
        {1207959552ull, "1.12 GB"},
        {1218445312ull, "1.13 GB"},
    };
    QTemporaryDir locales;
    const QString comma = make_comma_locale(locales);
    // LOCPATH tells setlocale where to look for compiled locales, so the new one is found by name
    // without being installed.
    qputenv("LOCPATH", locales.path().toLocal8Bit());
    // Copied into a string at once, because later setlocale calls may overwrite the buffer behind
    // the returned pointer.
    const std::string saved = std::setlocale(LC_NUMERIC, nullptr);
    for (const QString &locale : {QStringLiteral("C"), comma}) {
        // The empty name is caught first: setlocale would accept it and take the locale from the
        // environment, and the comma would go untested unnoticed.
        if (locale.isEmpty()
            || std::setlocale(LC_NUMERIC, locale.toLatin1().constData()) == nullptr) {
            ADD_FAILURE() << "could not make a numeric locale with a decimal comma";
            continue;
        }
        for (const auto &[bytes, text] : cases) {
            EXPECT_EQ(km::format_memory_text(bytes), QString::fromLatin1(text))
                << bytes << " in " << locale.toStdString();
        }
    }
    std::setlocale(LC_NUMERIC, saved.c_str());
    qunsetenv("LOCPATH");
}

// The day's first line may be written before the application object exists (at start-up) or
// by a worker thread (after midnight); the display line must still name the display.
TEST(Logger, DisplayTextWithoutTheGuiThread)
{
    std::unique_ptr<km::test::VirtualDisplay> xvfb;
    KM_START_DISPLAY(xvfb, 1024, 600);
    const QByteArray saved = qgetenv("DISPLAY");
    // qgetenv returns an empty array for an unset variable and for an empty one alike; the flag
    // keeps the two apart when the variable is put back.
    const bool was_set = qEnvironmentVariableIsSet("DISPLAY");
    // The first display is the one just started, with its size known. Nothing is started here
    // under the second number, so the failed connection must end in the text Unknown.
    const std::pair<QString, QString> cases[] = {
        {xvfb->name(), QStringLiteral("1024x600")},
        {QStringLiteral(":4711"), QStringLiteral("Unknown")},
    };
    for (const auto &[display, expected] : cases) {
        SCOPED_TRACE(display.toStdString());
        qputenv("DISPLAY", display.toLocal8Bit());
        QString text;
        // DISPLAY has to be looked at during the call itself, as the same process expects two
        // different answers. A plain thread stands for the worker that writes the first line after
        // midnight.
        std::thread worker([&text] { text = km::get_display_info(); });
        worker.join();
        EXPECT_EQ(text, expected);
    }
    if (was_set) {
        qputenv("DISPLAY", saved);
    } else {
        qunsetenv("DISPLAY");
    }
}

TEST(Logger, ProcessorNameIsTrimmed)
{
    const QString name = km::get_processor_name();
    EXPECT_EQ(name, name.trimmed());
    // trimmed() does not count a zero character as white space, so a terminator left in the name
    // would pass the check above.
    EXPECT_FALSE(name.contains(QChar(0)));
}

// A spooler that knows one printer whose driver file carries a version resource.
class VersionedSpooler : public km::platform::VirtualPrinterSpooler
{
public:
    explicit VersionedSpooler(QString driver_file)
        : driver_file_(std::move(driver_file))
    {
    }
    // The base class answers first and just the path is replaced, so the driver's other data stays
    // that of the virtual printer.
    km::platform::DriverInfo2 get_printer_driver(km::platform::PrinterHandle h) override
    {
        auto info = VirtualPrinterSpooler::get_printer_driver(h);
        info.driver_path = driver_file_;
        return info;
    }
    // Answers for whatever path it is given, even one without a file. The N/A that PrinterInfo
    // expects for a missing file must therefore come from get_printer_info itself.
    std::optional<km::platform::FileVersion> get_file_version_info(const QString &) override
    {
        // Each 32-bit word holds two 16-bit numbers, the higher one first: 3 and 1, then 250 and
        // 7, which read 3.1.250.7.
        return km::platform::FileVersion{(3u << 16) | 1u, (250u << 16) | 7u};
    }

private:
    QString driver_file_;
};

TEST(Logger, PrinterInfo)
{
    const QString vp = km::platform::VIRTUAL_PRINTER_NAME;
    const QString na = QStringLiteral("N/A");
    using Info = std::tuple<QString, QString, QString>;
    // The three parts are printer name, driver name and driver version. An empty name and the text
    // for no selection come back as they are, with N/A for the rest, and do not count as errors.
    EXPECT_EQ(km::get_printer_info(QString()), Info(QString(), na, na));
    EXPECT_EQ(km::get_printer_info(QStringLiteral("Не выбран")),
              Info(QStringLiteral("Не выбран"), na, na));
    EXPECT_EQ(km::get_printer_info(vp), Info(vp, km::platform::VIRTUAL_DRIVER_NAME, na));

    // For an unknown printer the second part carries the error text in place of the driver name;
    // nothing is thrown to the caller.
    const auto [name, error, version] = km::get_printer_info(QStringLiteral("Nope"));
    EXPECT_EQ(name, QStringLiteral("Nope"));
    EXPECT_TRUE(error.startsWith(QStringLiteral("Ошибка: ")));
    EXPECT_EQ(version, na);

    const QString driver = km::test::data_file(QStringLiteral("driver.dll"));
    // Opening a file for writing does not create its folder. The file can stay empty, since the
    // version comes from the spooler and its presence is what matters.
    QDir().mkpath(km::test::data_folder());
    QFile f(driver);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.close();
    km::platform::set_spooler(std::make_shared<VersionedSpooler>(driver));
    EXPECT_EQ(std::get<2>(km::get_printer_info(vp)), QStringLiteral("3.1.250.7"));
    km::platform::set_spooler(std::make_shared<VersionedSpooler>(driver + QStringLiteral("x")));
    EXPECT_EQ(std::get<2>(km::get_printer_info(vp)), na);
    // Takes the test's spooler out again, so that later tests do not run against it.
    km::platform::set_spooler(nullptr);
}

// A spooler whose printer opens but whose information or driver cannot be read.
class FailingInfoSpooler : public km::platform::VirtualPrinterSpooler
{
public:
    explicit FailingInfoSpooler(bool driver_fails)
        : driver_fails_(driver_fails)
    {
    }
    km::platform::PrinterInfo2 get_printer(km::platform::PrinterHandle h) override
    {
        // When false, this call throws and the error has code 5. When true, it answers normally
        // and the failure comes one step later from get_printer_driver, which throws in both
        // cases, with code 1797.
        if (!driver_fails_) {
            throw km::platform::SpoolerError(5, QStringLiteral("Отказано в доступе."));
        }
        return VirtualPrinterSpooler::get_printer(h);
    }
    km::platform::DriverInfo2 get_printer_driver(km::platform::PrinterHandle) override
    {
        throw km::platform::SpoolerError(1797, QStringLiteral("Драйвер принтера неизвестен."));
    }

private:
    bool driver_fails_;
};

TEST(Logger, PrinterInfoClosesThePrinterWhenReadingItFails)
{
    for (const bool driver_fails : {false, true}) {
        SCOPED_TRACE(driver_fails ? "driver" : "printer");
        const auto spooler = std::make_shared<FailingInfoSpooler>(driver_fails);
        km::platform::set_spooler(spooler);
        const auto [name, error, version] =
            km::get_printer_info(km::platform::VIRTUAL_PRINTER_NAME);
        EXPECT_EQ(error, driver_fails
                             ? QStringLiteral("Ошибка: (1797, Драйвер принтера неизвестен.)")
                             : QStringLiteral("Ошибка: (5, Отказано в доступе.)"));
        EXPECT_EQ(version, QStringLiteral("N/A"));
        // The printer was opened before the failing read, so the error path has to close it as
        // well. The local pointer to the spooler is kept so that its count can be asked for after
        // the call.
        EXPECT_EQ(spooler->open_handles(), 0);
    }
    km::platform::set_spooler(nullptr);
}

TEST(Logger, PrinterBlock)
{
    FakeClock clock(NOON);
    clock.install();
    // A printer that can't be found must not spoil the block: the name is printed as given, the
    // version as N/A, and the error text stays out. The six lines form one entry with a single
    // stamp.
    km::log_printer_info(QStringLiteral("Nope"), QStringLiteral("17"), QStringLiteral("Склад"),
                         QStringLiteral("58x40"), -12, 0);
    const QString text = km::test::read_text(log_path(QStringLiteral("2025-01-10")));
    EXPECT_TRUE(text.endsWith(QStringLiteral("[12:03:04.123] === INIT INFO ===\r\n"
                                             "PVZ ID:    17\r\n"
                                             "PVZ Name:  Склад\r\n"
                                             "Printer:   Nope (Driver v. N/A)\r\n"
                                             "Label:     58x40 | Offset X: -12, Y: 0\r\n"
                                             "=================\r\n")))
        << text.toStdString();
}

struct ExceptionCase
{
    // An exception_ptr can hold any thrown type, so the table can include an int, which is no
    // std::exception and has no message.
    std::exception_ptr exception;
    QString box_message; // between the box's two fixed sentences
    QString last_report_line;
};

TEST(Logger, UnhandledExceptionIsLoggedAndShownOnGuiThread)
{
    // An exception without a message leaves an empty line between the two sentences.
    const ExceptionCase cases[] = {
        {std::make_exception_ptr(std::runtime_error("сломалось")), QStringLiteral("сломалось"),
         QStringLiteral("std::runtime_error: сломалось")},
        {std::make_exception_ptr(std::runtime_error("")), QString(),
         QStringLiteral("std::runtime_error")},
        {std::make_exception_ptr(42), QString(), QStringLiteral("int")},
    };
    for (const ExceptionCase &c : cases) {
        SCOPED_TRACE(c.last_report_line.toStdString());
        FakeClock clock(NOON);
        clock.install();
        QString title;
        QString box_text;
        // The box blocks handle_uncaught_exception in an event loop of its own, so the checks are
        // queued beforehand. The timer fires inside that loop, reads the box and accepts it, which
        // lets the call below return.
        QTimer::singleShot(0, [&] {
            auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
            ASSERT_NE(box, nullptr);
            title = box->windowTitle();
            box_text = box->text();
            EXPECT_EQ(box->icon(), QMessageBox::Critical);
            box->accept();
        });
        try {
            // Called without an argument, the handler can learn of the exception just from the one
            // being handled, so it is thrown again and the call is made inside the catch block.
            std::rethrow_exception(c.exception);
        } catch (...) {
            km::handle_uncaught_exception();
        }
        EXPECT_EQ(title, QStringLiteral("Критическая ошибка"));
        EXPECT_EQ(box_text, QStringLiteral("Произошла критическая ошибка.\n\n") + c.box_message
                                + QStringLiteral("\n\nПодробности записаны в лог-файл."));
        const QString text = km::test::read_text(log_path(QStringLiteral("2025-01-10")));
        // The cases write to the same file under the same frozen stamp. The last stamp in the text
        // is therefore the start of this case's entry, and the frames after it carry none.
        const QString entry = text.mid(text.lastIndexOf(QStringLiteral("[12:03:04.123] ")));
        EXPECT_TRUE(entry.startsWith(QStringLiteral("[12:03:04.123] !!! UNHANDLED EXCEPTION !!!\r\n"
                                                    "Traceback (most recent call last):\r\n")))
            << entry.toStdString();
        EXPECT_TRUE(entry.endsWith(QStringLiteral("\r\n") + c.last_report_line
                                   + QStringLiteral("\r\n\r\n")))
            << entry.toStdString();
    }
}

// A function of this test with a name and a line to find in the report.
[[gnu::noinline]] void report_from_a_named_function()
{
    // The function is marked noinline so that it keeps a stack frame of its own; merged into the
    // test body, it could not be counted on as a separate frame.
    try {
        throw std::logic_error("x");
    } catch (...) {
        km::handle_uncaught_exception(); // the line of the call below the report's top
    }
    asm volatile(""); // keeps the call from being a tail call
}

// Whether this test's own binary carries line information for this file: a Release build has
// none, and its frames name their module and offset instead of a line. Debug sections alone
// do not tell, since a static runtime linked in (the sanitizers') may bring its own; the name
// of this file must stand in them (in .debug_line itself, or in .debug_line_str or .debug_str
// where the line table refers to its names).
bool binary_has_lines_of_this_file()
{
    QFile file(QStringLiteral("/proc/self/exe"));
    if (!file.open(QIODevice::ReadOnly)) {
        return false;
    }
    const QByteArray elf = file.readAll();
    Elf64_Ehdr header{};
    if (elf.size() < qsizetype(sizeof header)) {
        return false;
    }
    std::memcpy(&header, elf.constData(), sizeof header);
    const auto section = [&elf, &header](int index) {
        Elf64_Shdr out{};
        const qsizetype at = qsizetype(header.e_shoff) + index * qsizetype(sizeof out);
        if (at >= 0 && at + qsizetype(sizeof out) <= elf.size()) {
            std::memcpy(&out, elf.constData() + at, sizeof out);
        }
        return out;
    };
    const Elf64_Shdr names = section(header.e_shstrndx);
    for (int i = 0; i < header.e_shnum; ++i) {
        const Elf64_Shdr each = section(i);
        const qsizetype at = qsizetype(names.sh_offset) + qsizetype(each.sh_name);
        if (at >= elf.size()) {
            continue;
        }
        const QByteArray name(elf.constData() + at);
        if (name != ".debug_line" && name != ".debug_line_str" && name != ".debug_str") {
            continue;
        }
        const QByteArray bytes = elf.mid(qsizetype(each.sh_offset), qsizetype(each.sh_size));
        if (bytes.contains("logger_test.cpp")) {
            return true;
        }
    }
    return false;
}

// Support reads the report: its frames name their functions, demangled, and where the binary
// has debug information their source file and line, else their module and offset there.
TEST(Logger, CrashReportFramesNameTheirFunctionsAndLines)
{
    const QString place = binary_has_lines_of_this_file()
                              ? QStringLiteral(" at \\S*tests/foundation/logger_test\\.cpp:\\d+$")
                              : QStringLiteral(" \\(foundation_tests\\+0x[0-9a-f]+\\)$");
    QTimer::singleShot(0, [] {
        if (auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget())) {
            box->accept();
        }
    });
    report_from_a_named_function();
    const QString log = km::test::todays_log();
    const QStringList lines = log.split(QStringLiteral("\r\n"));
    const qsizetype top = lines.indexOf(QStringLiteral("Traceback (most recent call last):"));
    const qsizetype end = lines.indexOf(QStringLiteral("std::logic_error: x"));
    ASSERT_TRUE(top >= 0 && end > top) << log.toStdString();
    const QStringList frames = lines.mid(top + 1, end - top - 1);
    const QString all = frames.join(QLatin1Char('\n'));
    const QRegularExpression own_frame(
        QStringLiteral("^  in \\(anonymous namespace\\)::report_from_a_named_function\\(\\)"
                       "( \\[clone [^\\]]*\\])?")
        + place);
    EXPECT_EQ(frames.filter(own_frame).size(), 1) << all.toStdString();
    // The test body called it: the demangled name of the test's class, placed alike.
    const QRegularExpression body(
        QStringLiteral("^  in \\(anonymous namespace\\)::"
                       "Logger_CrashReportFramesNameTheirFunctionsAndLines_Test::TestBody\\(\\)"
                       "( \\[clone [^\\]]*\\])?")
        + place);
    EXPECT_EQ(frames.filter(body).size(), 1) << all.toStdString();
    // Every frame names its function or its module: no bare address.
    for (const QString &frame : frames) {
        EXPECT_TRUE(frame.startsWith(QStringLiteral("  in "))) << frame.toStdString();
    }
}

// Each frame as the call stack names it: function and line, module and offset without debug
// information, the bare address where no module holds it; the frame of current_call_trace
// itself and the `skip` frames above it are left out, and the outermost comes first.
TEST(Logger, CrashReportFramesAsTheCallStackNamesThem)
{
    using Frame = km::platform::SimulatedCallStack::Frame;
    km::platform::SimulatedCallStack stack;
    const auto address = [](std::uintptr_t a) { return reinterpret_cast<void *>(a); };
    stack.frames = {
        Frame{address(0x1000), true, {"_ZN2km10call_traceEv", nullptr, 0, "/bin/kmzd", 0x10}},
        Frame{address(0x2000), true, {"_ZN2km4skipEv", nullptr, 0, "/bin/kmzd", 0x20}},
        Frame{address(0x3000), true, {"_ZN2km5labelEi", "/src/labels/a.cpp", 12, "/bin/kmzd", 0}},
        Frame{address(0x4000), true, {"_ZN2km4stepEv", "/src/b.cpp", 0, "/bin/kmzd", 0x2a}},
        Frame{address(0x5000), true, {nullptr, nullptr, 0, "/usr/lib/libQt6Core.so.6", 0xff}},
        Frame{address(0x6000), true, {"main", nullptr, 0, nullptr, 0x3}},
        Frame{address(0x7000), false, {}},
    };
    km::platform::set_call_stack(&stack);
    const QStringList named = km::current_call_trace(1);
    stack.can_name = false;
    const QStringList unnamed = km::current_call_trace(4);
    km::platform::set_call_stack(nullptr);

    EXPECT_EQ(named, (QStringList{
                         QStringLiteral("  at 0x7000"),
                         QStringLiteral("  in main (??+0x3)"),
                         QStringLiteral("  in ?? (libQt6Core.so.6+0xff)"),
                         QStringLiteral("  in km::step() (kmzd+0x2a)"),
                         QStringLiteral("  in km::label(int) at /src/labels/a.cpp:12"),
                     }));
    EXPECT_EQ(unnamed, (QStringList{QStringLiteral("  at 0x7000"), QStringLiteral("  at 0x6000")}));
}

TEST(Logger, UnhandledExceptionOffGuiThreadIsLoggedAndBoxPostedToGuiThread)
{
    // The exception is passed as an argument, since the worker is not inside a catch block and has
    // no current exception to offer.
    std::thread worker([] { km::handle_uncaught_exception(std::make_exception_ptr(42)); });
    // The GUI thread is blocked here and can't show a box. A worker that waited for one would hang
    // the test, so the return of join is itself part of the check.
    worker.join();
    // The worker did not wait for the box; the GUI thread shows it once events are processed.
    QCoreApplication::processEvents();
    QMessageBox *shown = nullptr;
    // The box is still open after processEvents has returned, so here it is shown without a
    // blocking loop of its own. That is why it can be looked up among the visible windows, with no
    // timer needed.
    for (QWidget *w : QApplication::topLevelWidgets()) {
        if (auto *box = qobject_cast<QMessageBox *>(w); box != nullptr && box->isVisible()) {
            shown = box;
        }
    }
    ASSERT_NE(shown, nullptr);
    EXPECT_EQ(shown->windowTitle(), QStringLiteral("Критическая ошибка"));
    shown->close();
    // Lets the closing take effect now, so that the box's remaining events do not run in a later
    // test.
    QCoreApplication::processEvents();
    const QString text = km::test::todays_log();
    EXPECT_TRUE(text.contains(QStringLiteral("!!! UNHANDLED EXCEPTION !!!")));
    // An int has no message, so the report ends with the bare type name and an empty line.
    EXPECT_TRUE(text.endsWith(QStringLiteral("int\r\n\r\n")));
}

} // namespace
