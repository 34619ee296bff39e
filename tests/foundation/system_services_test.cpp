#include "foundation/system_services.h"
#include "foundation/window_placement.h"

#include "foundation/app_paths.h"
#include "platform/autostart.h"
#include "platform/process_priority.h"
#include "platform/system_error.h"
#include "tests/support/test_env.h"

#include <QCoreApplication>
#include <QDate>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QScreen>
#include <QTemporaryDir>
#include <QWidget>

#include <gtest/gtest.h>

#include <cerrno>
#include <optional>

namespace {

using km::test::todays_log;

using km::test::ScopedEnv;

const QString ADDED = QStringLiteral("SYSTEM: Автозапуск добавлен в реестр пользователя.");
const QString REMOVED = QStringLiteral("SYSTEM: Автозапуск удален из реестра пользователя.");
// Only the start of the line; the reason for the failure follows it.
const QString FAILED = QStringLiteral("Ошибка настройки автозапуска в реестре: ");

class Autostart : public ::testing::Test
{
protected:
    QTemporaryDir config_;
    // Must stay below config_: members are built in order of declaration, and this one needs the
    // folder's path. On destruction the order is reversed, so the variable is dealt with before
    // the folder is deleted.
    ScopedEnv env_{"XDG_CONFIG_HOME", config_.path()};

    QString entry_path() const
    {
        return config_.path() + QStringLiteral("/autostart/KemriPro.desktop");
    }
};

TEST_F(Autostart, OnWritesTheEntryOffRemovesItAndRemovingNothingIsSilent)
{
    // Fatal, because the checks and the code must speak of the same file, and it must lie in the
    // temporary folder before anything is written or removed.
    ASSERT_EQ(km::platform::autostart_entry_path(QStringLiteral("KemriPro")), entry_path());
    km::set_autostart(true);
    // Switching on twice is allowed: the entry is written again and logged again, hence the count
    // of 2 below.
    km::set_autostart(true);
    const QString entry = km::test::read_text(entry_path());
    EXPECT_TRUE(entry.startsWith(QStringLiteral("[Desktop Entry]\n")));
    EXPECT_TRUE(entry.contains(QStringLiteral("\nType=Application\n")));
    EXPECT_TRUE(
        entry.contains(QStringLiteral("\nExec=")
                       + km::platform::desktop_exec_value(QCoreApplication::applicationFilePath())
                       + QLatin1Char('\n')));
    // Written in place of the old file, with no temporary file left behind.
    EXPECT_EQ(QDir(config_.path() + QStringLiteral("/autostart")).entryList(QDir::Files),
              QStringList{QStringLiteral("KemriPro.desktop")});
    EXPECT_EQ(todays_log().count(ADDED), 2);

    km::set_autostart(false);
    EXPECT_FALSE(QFile::exists(entry_path()));
    // Nothing is left to remove this time, so no second line is logged and the count of REMOVED
    // stays at 1.
    km::set_autostart(false);
    EXPECT_EQ(todays_log().count(REMOVED), 1);
    EXPECT_FALSE(todays_log().contains(FAILED));
}

TEST_F(Autostart, RemovingWithoutAnAutostartFolderLogsNothing)
{
    km::set_autostart(false);
    EXPECT_FALSE(todays_log().contains(QStringLiteral("Автозапуск")));
    // Switching off must not create the folder merely to look into it.
    EXPECT_FALSE(QDir(config_.path() + QStringLiteral("/autostart")).exists());
}

TEST_F(Autostart, RefusedWriteOrRemovalLogsOneErrorLine)
{
    // A plain file where the autostart folder belongs: the entry cannot be written.
    {
        QFile blocker(config_.path() + QStringLiteral("/autostart"));
        ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    }
    km::set_autostart(true);
    EXPECT_EQ(todays_log().count(FAILED), 1);
    EXPECT_FALSE(todays_log().contains(ADDED));

    // A non-empty folder in the entry's place: it cannot be removed.
    ASSERT_TRUE(QFile::remove(config_.path() + QStringLiteral("/autostart")));
    ASSERT_TRUE(QDir().mkpath(entry_path() + QStringLiteral("/inner")));
    km::set_autostart(false);
    // One line from the refused write above and one from the refused removal.
    EXPECT_EQ(todays_log().count(FAILED), 2);
    EXPECT_FALSE(todays_log().contains(REMOVED));
}

TEST_F(Autostart, ExecQuotesThePathAndEscapesWhatTheEntryRulesReserve)
{
    struct Case
    {
        QString program;
        QString exec; // as it stands in the file
    };
    // Two layers of escaping add up. Inside the quotes, a quote, backtick, dollar or backslash
    // gets a backslash; then the entry's string rules double each backslash. So a quote ends up
    // with two backslashes before it, and one backslash becomes four. A percent sign is doubled
    // because it would start a field code, and a line break or tab becomes \n or \t through the
    // string rules alone.
    const Case cases[] = {
        {QStringLiteral("/opt/kemri/kmzd"), QStringLiteral(R"("/opt/kemri/kmzd")")},
        {QStringLiteral("/opt/Kemri ZUD/kmzd"), QStringLiteral(R"("/opt/Kemri ZUD/kmzd")")},
        {QStringLiteral(R"(/opt/my "best" app/kmzd)"),
         QStringLiteral(R"("/opt/my \\"best\\" app/kmzd")")},
        {QStringLiteral("/home/$USER/kmzd"), QStringLiteral(R"("/home/\\$USER/kmzd")")},
        {QStringLiteral("/opt/`id`/kmzd"), QStringLiteral(R"("/opt/\\`id\\`/kmzd")")},
        {QStringLiteral(R"(/opt/a\b/kmzd)"), QStringLiteral(R"("/opt/a\\\\b/kmzd")")},
        {QStringLiteral("/opt/100%u/kmzd"), QStringLiteral(R"("/opt/100%%u/kmzd")")},
        {QStringLiteral("/opt/a\nb\t/kmzd"), QStringLiteral(R"("/opt/a\nb\t/kmzd")")},
        {QStringLiteral("/opt/Кемри 'ЗУД' ;|&/kmzd"),
         QStringLiteral(R"("/opt/Кемри 'ЗУД' ;|&/kmzd")")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.program.toStdString());
        EXPECT_EQ(km::platform::desktop_exec_value(c.program), c.exec);
    }

    const QString tricky = QStringLiteral(R"(/opt/Kemri "ZUD" $1/kmzd)");
    km::platform::write_autostart_entry(QStringLiteral("KemriPro"), tricky);
    // The line break is part of the search, so nothing may follow the closing quote.
    EXPECT_TRUE(km::test::read_text(entry_path())
                    .contains(QStringLiteral(R"(Exec="/opt/Kemri \\"ZUD\\" \\$1/kmzd")")
                              + QLatin1Char('\n')));
}

TEST(AutostartFolder, FromXdgConfigHomeWhenAbsoluteElseHomeConfig)
{
    QTemporaryDir home;
    // The fallback is built from HOME, so it is pointed at a temporary folder to make the expected
    // path known.
    ScopedEnv home_env("HOME", home.path());
    struct Case
    {
        std::optional<QString> xdg;
        QString expected;
    };
    // A relative path is ignored just like an empty one. QString() is an empty value and nullopt
    // no variable at all; both lead to .config under HOME.
    const Case cases[] = {
        {QStringLiteral("/srv/conf"), QStringLiteral("/srv/conf")},
        {QStringLiteral("relative/conf"), home.path() + QStringLiteral("/.config")},
        {QString(), home.path() + QStringLiteral("/.config")},
        {std::nullopt, home.path() + QStringLiteral("/.config")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.xdg.value_or(QStringLiteral("<unset>")).toStdString());
        ScopedEnv xdg_env("XDG_CONFIG_HOME", c.xdg);
        EXPECT_EQ(km::platform::config_home(), c.expected);
    }
}

TEST(HighPriority, LogsSuccessOrTheRefusalAndNeverThrows)
{
    struct Case
    {
        int error;
        QString line;
    };
    const Case cases[] = {
        {0, QStringLiteral("SYSTEM: Приоритет процесса повышен до ВЫСОКОГО.")},
        {EACCES, QStringLiteral("SYSTEM: Не удалось повысить приоритет: ")
                     + km::platform::errno_text(EACCES)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.error);
        std::optional<int> asked;
        // The setter takes the nice value and returns an error number, 0 for success, so both
        // outcomes can be tested whatever rights the process has. It holds references to asked and
        // c and must be taken out again before this round of the loop ends.
        km::platform::set_nice_setter_for_testing([&](int nice) {
            asked = nice;
            return c.error;
        });
        // The log already holds the line of the case before, so the growth is compared and not the
        // total.
        const int before = todays_log().count(QStringLiteral("SYSTEM: "));
        testing::internal::CaptureStdout();
        EXPECT_NO_THROW(km::set_high_priority());
        const QString out = QString::fromStdString(testing::internal::GetCapturedStdout());
        km::platform::set_nice_setter_for_testing({});
        EXPECT_EQ(out, c.line + QLatin1Char('\n'));
        EXPECT_EQ(asked, -1);
        EXPECT_EQ(todays_log().count(QStringLiteral("SYSTEM: ")), before + 1);
        // The log puts a prefix ending in "] " before the text and ends the line with CRLF, while
        // standard output gets the bare text and one line feed.
        EXPECT_TRUE(todays_log().contains(QLatin1String("] ") + c.line + QStringLiteral("\r\n")));
    }
    EXPECT_TRUE(km::platform::errno_text(EACCES).contains(QStringLiteral("13")));
}

TEST(CenterWindow, CentresTheFrameOnTheWorkAreaWithoutClamping)
{
    const QScreen *screen = QGuiApplication::primaryScreen();
    ASSERT_NE(screen, nullptr);
    // The expected positions below are worked out for exactly this work area; on another screen
    // they would be wrong without the code being so.
    if (screen->availableGeometry() != QRect(0, 0, 800, 800)) {
        GTEST_SKIP() << "needs the offscreen platform's 800x800 screen, not "
                     << screen->availableGeometry().width() << "x"
                     << screen->availableGeometry().height();
    }
    struct Case
    {
        QSize size;
        QPoint expected;
    };
    // Each position is (800 - size) / 2, rounded down for odd sizes: 300 gives 250, 301 gives 249.
    // A window larger than the screen gets a negative position, (800 - 2000) / 2 = -600, and is
    // not pushed back to the edge.
    const Case cases[] = {
        {{300, 200}, {250, 300}},
        {{301, 201}, {249, 299}},
        {{800, 800}, {0, 0}},
        {{2000, 1500}, {-600, -350}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.size.width() << "x" << c.size.height());
        QWidget window;
        window.resize(c.size);
        // Starts away from all expected positions, so a call that moves nothing cannot pass.
        window.move(37, 55);
        km::center_window_on_screen(&window);
        EXPECT_EQ(window.frameGeometry().topLeft(), c.expected);
        EXPECT_EQ(window.size(), c.size);
    }
}

TEST(WindowPlacement, PositionInsideMovesTheLeastAndKeepsTheTopLeftOfAnOversizedFrame)
{
    const QRect area(0, 30, 1280, 744); // a task bar along the top
    struct Case
    {
        QRect frame;
        QPoint expected;
    };
    const Case cases[] = {
        {{100, 100, 473, 623}, {100, 100}}, // inside: stays
        {{817, 0, 473, 623}, {807, 30}},    // past the right edge and under the bar
        {{-20, 200, 473, 623}, {0, 151}},   // past the left edge and the bottom
        {{807, 151, 473, 623}, {807, 151}}, // exactly in the corner
        {{500, 100, 1400, 623}, {0, 100}},  // wider than the area: its left edge
        {{300, 400, 473, 900}, {300, 30}},  // taller than the area: its top edge
    };
    for (const Case &c : cases) {
        EXPECT_EQ(km::position_inside(c.frame, area), c.expected)
            << c.frame.x() << "," << c.frame.y();
    }
}

TEST(WindowPlacement, KeepOnScreenMovesTheWindowWithoutResizingItUnlessMaximised)
{
    const QRect available = QGuiApplication::primaryScreen()->availableGeometry();
    QWidget window;
    window.resize(300, 200);
    window.move(available.right() - 100, available.bottom() - 50);
    km::keep_window_on_screen(&window);
    EXPECT_EQ(window.frameGeometry().bottomRight(), available.bottomRight());
    EXPECT_EQ(window.size(), QSize(300, 200));

    window.move(available.right() - 100, 0);
    window.setWindowState(Qt::WindowMaximized);
    const QPoint kept = window.pos();
    km::keep_window_on_screen(&window);
    EXPECT_EQ(window.pos(), kept) << "a maximised window is the window manager's";
}

} // namespace
