// The real program on a 1280x800 screen with a window manager, a task bar and a tray (IceWM),
// as at a pickup point: wherever the window stands, its whole frame stays on the screen, at
// the first start, after the settings dialog changed to a theme with wider buttons, and when a
// stored geometry that ran off the screen is restored.

#include "tests/e2e/e2e_support.h"
#include "tests/support/required_tools.h"
#include "tests/support/test_env.h"
#include "tests/support/test_time.h"

#include <QDataStream>
#include <QDir>
#include <QProcess>
#include <QRect>
#include <QSettings>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

using km::e2e::wait_until;

const QString WINDOW_TITLE = QStringLiteral("Kemri_ZUD 3.6.0");

testing::AssertionResult inside(const QRect &frame, const QRect &area)
{
    if (area.contains(frame)) {
        return testing::AssertionSuccess();
    }
    return testing::AssertionFailure()
           << "frame " << frame.x() << "," << frame.y() << " " << frame.width() << "x"
           << frame.height() << " (right " << frame.right() << ", bottom " << frame.bottom()
           << ") runs out of the work area " << area.x() << "," << area.y() << " " << area.width()
           << "x" << area.height();
}

// The frame geometry in the stored window_geometry: Qt's saveGeometry begins with a magic
// number, two 16-bit version numbers and the frame's rectangle.
std::optional<QRect> stored_frame()
{
    QSettings s(km::test::data_file(QStringLiteral("settings.ini")), QSettings::IniFormat);
    QDataStream in(s.value(QStringLiteral("window_geometry")).toByteArray());
    quint32 magic = 0;
    quint16 major = 0;
    quint16 minor = 0;
    QRect frame;
    in >> magic >> major >> minor >> frame;
    if (in.status() != QDataStream::Ok || magic != 0x1D9D0CB) {
        return std::nullopt;
    }
    return frame;
}

class Desktop : public testing::Test
{
protected:
    void SetUp() override
    {
        KM_REQUIRE_PROGRAM("xdotool");
        KM_REQUIRE_PROGRAM("icewm");
        KM_START_DISPLAY(display_, 1280, 800);
        ASSERT_TRUE(runtime_.isValid() && home_.isValid());
        QString failure;
        window_manager_ = km::e2e::start_window_manager(display_->name(), home_.path(), &failure);
        ASSERT_TRUE(window_manager_) << failure.toStdString();
        const std::optional<QRect> area = km::e2e::work_area(display_->name());
        ASSERT_TRUE(area);
        area_ = *area;
        // The task bar takes the bottom of the screen.
        ASSERT_LT(area_.height(), 800);
        QDir().mkpath(km::test::data_folder());
        km::e2e::write_settings(
            km::test::data_file(QStringLiteral("settings.ini")),
            {{QStringLiteral("printer"), QStringLiteral("Virtual Label Printer")},
             {QStringLiteral("label_size"), QStringLiteral("58x40")}});
    }

    void TearDown() override
    {
        if (window_manager_) {
            window_manager_->terminate();
            window_manager_->waitForFinished(km::test::scaled_ms(10000));
        }
    }

    // Starts the program and waits until its window is on the screen; its X window id.
    quint64 start(QProcess &p)
    {
        QProcessEnvironment env = km::e2e::program_environment(
            display_->name(), km::test::programdata_root(), runtime_.path());
        env.insert(QStringLiteral("HOME"), home_.path());
        p.setProcessEnvironment(env);
        p.setProcessChannelMode(QProcess::MergedChannels);
        p.start(QStringLiteral(KMZD_PATH), {});
        QList<quint64> windows;
        EXPECT_TRUE(wait_until([&] {
            windows = km::e2e::find_windows(display_->name(), WINDOW_TITLE);
            return !windows.isEmpty() && km::e2e::frame_geometry(display_->name(), windows[0]);
        })) << p.readAll().toStdString();
        return windows.isEmpty() ? 0 : windows.first();
    }

    QRect frame(quint64 window) const
    {
        return km::e2e::frame_geometry(display_->name(), window).value_or(QRect());
    }

    // Waits (bounded) until the frame lies inside the work area: the window manager carries
    // out the program's move after the program asked for it.
    testing::AssertionResult settles_inside(quint64 window) const
    {
        wait_until([&] { return area_.contains(frame(window)); }, 5000);
        return inside(frame(window), area_);
    }

    std::optional<QByteArray> xdotool(const QStringList &args) const
    {
        return km::e2e::run_tool(QStringLiteral("xdotool"), args, display_->name());
    }

    void close(QProcess &p, quint64 window) const
    {
        ASSERT_TRUE(km::e2e::request_close(display_->name(), window));
        ASSERT_TRUE(p.waitForFinished(km::test::scaled_ms(15000)));
        EXPECT_EQ(p.exitCode(), 0) << p.readAll().toStdString();
    }

    std::unique_ptr<km::test::VirtualDisplay> display_;
    std::unique_ptr<QProcess> window_manager_;
    QTemporaryDir runtime_;
    QTemporaryDir home_;
    QRect area_;
};

TEST_F(Desktop, WindowStaysOnTheScreenAtStartAfterAWiderThemeAndWhenRestored)
{
    QProcess program;
    const quint64 window = start(program);
    ASSERT_NE(window, 0u);
    // The first place is the top right corner of the work area.
    EXPECT_TRUE(settles_inside(window));
    const QRect first = frame(window);
    EXPECT_EQ(first.right(), area_.right());
    EXPECT_EQ(first.top(), area_.top());

    // "Настройки", bottom right; the theme box is the third stop of the dialog's focus chain.
    const std::optional<QSize> size = km::e2e::window_size(display_->name(), window);
    ASSERT_TRUE(size);
    ASSERT_TRUE(
        xdotool({QStringLiteral("mousemove"), QStringLiteral("--window"), QString::number(window),
                 QString::number(size->width() - 25), QString::number(size->height() - 20),
                 QStringLiteral("click"), QStringLiteral("1")}));
    QList<quint64> dialogs;
    ASSERT_TRUE(wait_until([&] {
        dialogs = km::e2e::find_windows(display_->name(), QStringLiteral("Настройки"));
        return !dialogs.isEmpty();
    })) << "the settings dialog did not open";
    ASSERT_TRUE(km::e2e::focus_window(display_->name(), dialogs.first()));
    ASSERT_TRUE(xdotool({QStringLiteral("key"), QStringLiteral("Tab"), QStringLiteral("Tab"),
                         QStringLiteral("Tab")}));
    ASSERT_TRUE(xdotool({QStringLiteral("type"), QStringLiteral("Wildberries")}));
    ASSERT_TRUE(xdotool({QStringLiteral("key"), QStringLiteral("Return")}));
    // Its bold captions need a wider window, which grows where it stands.
    ASSERT_TRUE(wait_until([&] { return frame(window).width() > first.width(); }))
        << "the window did not widen with the theme";
    EXPECT_TRUE(settles_inside(window));
    const QRect themed = frame(window);
    EXPECT_EQ(themed.right(), area_.right()) << "moved, not just kept apart from the edge";

    // The user drags the window into the bottom right corner; the window manager lets its
    // frame run past the edges.
    ASSERT_TRUE(
        xdotool({QStringLiteral("windowmove"), QString::number(window),
                 QString::number(area_.right() - 100), QString::number(area_.bottom() - 100)}));
    QRect dragged;
    ASSERT_TRUE(wait_until([&] {
        dragged = frame(window);
        return dragged != themed && stored_frame() == dragged;
    })) << "the dragged place was not stored";
    ASSERT_FALSE(area_.contains(dragged)) << "the window manager kept the dragged frame inside";
    close(program, window);

    QProcess again;
    const quint64 restored = start(again);
    ASSERT_NE(restored, 0u);
    EXPECT_TRUE(settles_inside(restored));
    const QRect back = frame(restored);
    EXPECT_EQ(back.size(), dragged.size()) << "moved, not shrunk";
    EXPECT_EQ(back.bottomRight(), area_.bottomRight()) << "moved no further than needed";
    close(again, restored);
}

} // namespace
