// The X11 hotkey backend on a private Xvfb: a key held by another client is refused, a
// registered key reaches its client whichever window has the focus, also with Caps Lock on.

#include "tests/e2e/e2e_support.h"
#include "tests/support/required_tools.h"
#include "tests/support/test_time.h"

#include <QProcess>
#include <QStandardPaths>

#include <gtest/gtest.h>

namespace {

TEST(X11Hotkeys, GrabbedOnTheRootWindow)
{
    KM_REQUIRE_PROGRAM("xdotool");
    std::unique_ptr<km::test::VirtualDisplay> display;
    KM_START_DISPLAY(display, 640, 480);
    // Another program holds F9.
    const auto other = km::e2e::hold_key_elsewhere(display->name(), "F9");
    ASSERT_TRUE(other);

    QProcess probe;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DISPLAY"), display->name());
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    probe.setProcessEnvironment(env);
    probe.start(QStringLiteral(PROBE_PATH), {});
    QByteArray out;
    ASSERT_TRUE(km::e2e::wait_until([&] {
        probe.waitForReadyRead(50);
        out += probe.readAllStandardOutput();
        return out.contains("READY\n") || probe.state() == QProcess::NotRunning;
    })) << out.toStdString();
    ASSERT_TRUE(out.contains("READY")) << out.toStdString();

    for (const char *key : {"F9", "F5", "Caps_Lock", "F4"}) {
        ASSERT_TRUE(km::e2e::run_tool(QStringLiteral("xdotool"),
                                      {QStringLiteral("key"), QString::fromLatin1(key)},
                                      display->name()));
    }
    ASSERT_TRUE(probe.waitForFinished(km::test::scaled_ms(10000)));
    out += probe.readAllStandardOutput();
    EXPECT_EQ(probe.exitCode(), 0);
    EXPECT_EQ(QString::fromUtf8(out),
              QStringLiteral("REGISTERED 1\nREFUSED 2: клавиша занята другой программой\n"
                             "READY\nHOTKEY 1\n"));
}

} // namespace
