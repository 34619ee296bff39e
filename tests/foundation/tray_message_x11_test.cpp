// The tray's message on a desktop with a tray and no notification service, where Qt draws the
// message balloon itself: in every theme its title and text are drawn unframed and readable.

#include "tests/e2e/e2e_support.h"
#include "tests/support/required_tools.h"
#include "tests/support/test_time.h"

#include <QProcess>
#include <QSet>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

TEST(TrayMessage, ReadableAndUnframedInEveryTheme)
{
    KM_REQUIRE_PROGRAM("icewm");
    std::unique_ptr<km::test::VirtualDisplay> display;
    KM_START_DISPLAY(display, 1280, 800);
    QTemporaryDir home;
    ASSERT_TRUE(home.isValid());
    QString failure;
    const std::unique_ptr<QProcess> window_manager =
        km::e2e::start_window_manager(display->name(), home.path(), &failure);
    ASSERT_TRUE(window_manager) << failure.toStdString();

    QProcess probe;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DISPLAY"), display->name());
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    // No session bus: the message cannot go to a notification service.
    env.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
    probe.setProcessEnvironment(env);
    probe.start(QStringLiteral(PROBE_PATH), {QStringLiteral(SCREENSHOT_DIR)});
    ASSERT_TRUE(probe.waitForFinished(km::test::scaled_ms(120000)));
    const QString out = QString::fromUtf8(probe.readAllStandardOutput());
    ASSERT_EQ(probe.exitCode(), 0)
        << out.toStdString() << probe.readAllStandardError().toStdString();
    ASSERT_TRUE(out.endsWith(QStringLiteral("DONE\n"))) << out.toStdString();

    QSet<QString> themes;
    int labels = 0;
    for (const QString &line : out.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        if (line == QStringLiteral("DONE")) {
            continue;
        }
        const QStringList f = line.split(QLatin1Char('\t'));
        ASSERT_EQ(f.size(), 4) << line.toStdString();
        SCOPED_TRACE(line.toStdString());
        themes << f[0];
        ++labels;
        EXPECT_TRUE(f[1] == QStringLiteral("Kemri")
                    || f[1] == QStringLiteral("Программа свернута в трей и продолжает работу."));
        EXPECT_EQ(f[2].toInt(), 0) << "the theme's frame reaches the label";
        EXPECT_GE(f[3].toDouble(), 4.5);
    }
    EXPECT_EQ(themes.size(), 4);
    EXPECT_EQ(labels, 8) << "the title and the text in each theme";
    window_manager->terminate();
    window_manager->waitForFinished(km::test::scaled_ms(10000));
}

} // namespace
