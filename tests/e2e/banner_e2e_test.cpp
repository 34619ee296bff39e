// The news banner in the real program under a private X display, against the local HTTPS
// fixture as the maker's server: the banner appears about 3 s after the start, its GIF
// animates, a click on the arrow steps to the other banner, and a click on the picture hands
// its link to the desktop's opener (a recording xdg-open first on the PATH).

#include "tests/e2e/e2e_support.h"
#include "tests/support/https_fixture.h"
#include "tests/support/required_tools.h"
#include "tests/support/test_env.h"
#include "tests/support/test_pictures.h"
#include "tests/support/test_time.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cstdio>

namespace {

using km::e2e::wait_until;
using km::test::FixtureReply;

const QString WINDOW_TITLE = QStringLiteral("Kemri_ZUD 3.6.0");
const QString MANIFEST = QStringLiteral("/banner/banner.json");
const QString LINK_GIF = QStringLiteral("https://kemri.example/promo-gif");
const QString LINK_STILL = QStringLiteral("https://kemri.example/promo-still");

// Colours that nothing else on the screen has: the GIF's two frames and the still picture.
const QColor FRAME_A(230, 30, 160);
const QColor FRAME_B(30, 200, 90);
const QColor STILL(40, 90, 230);

bool near(QRgb pixel, const QColor &color)
{
    return std::abs(qRed(pixel) - color.red()) <= 6 && std::abs(qGreen(pixel) - color.green()) <= 6
           && std::abs(qBlue(pixel) - color.blue()) <= 6;
}

// Where `color` covers the screen, or an empty box; only boxes of some size count.
QRect box_of(const QImage &screen, const QColor &color)
{
    QRect box;
    int count = 0;
    for (int y = 0; y < screen.height(); y += 2) {
        const auto *line = reinterpret_cast<const QRgb *>(screen.constScanLine(y));
        for (int x = 0; x < screen.width(); x += 2) {
            if (near(line[x], color)) {
                box |= QRect(x, y, 2, 2);
                ++count;
            }
        }
    }
    return count >= 200 ? box : QRect();
}

class BannerEndToEnd : public testing::Test
{
protected:
    void SetUp() override
    {
        KM_REQUIRE_PROGRAM("xdotool");
        KM_REQUIRE_PROGRAM("python3");
        KM_REQUIRE_PROGRAM("openssl");
        KM_START_DISPLAY(display_, 1280, 800);
        ASSERT_TRUE(fixture_.ok());
        fixture_.use_as_server();
        ASSERT_TRUE(runtime_.isValid() && bin_.isValid());

        QDir().mkpath(km::test::data_folder());
        km::e2e::write_settings(km::test::data_file(QStringLiteral("settings.ini")), {});

        // The desktop's opener: records how it was called and opens nothing.
        opener_ = bin_.filePath(QStringLiteral("xdg-open"));
        opened_ = bin_.filePath(QStringLiteral("opened.txt"));
        ASSERT_TRUE(km::test::write_file(
            opener_, QStringLiteral("#!/bin/sh\nprintf '%s %s\\n' \"$0\" \"$*\" >> '%1'\n")
                         .arg(opened_)
                         .toUtf8()));
        QFile::setPermissions(opener_, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);

        const QByteArray gif = km::test::animated_gif_bytes(400, 100, {FRAME_A, FRAME_B}, 25);
        const QByteArray still = km::test::png_bytes(400, 100, STILL);
        program(QStringLiteral("/banner/anim.gif"), gif);
        program(QStringLiteral("/banner/still.png"), still);
        program(MANIFEST, QStringLiteral(R"({"interval_minutes": 60, "arrows": "always",
            "banners": [
              {"big": "%1/banner/anim.gif", "url": "%2", "tooltip": "GIF"},
              {"big": "%1/banner/still.png", "url": "%3", "tooltip": "PNG"}]})")
                              .arg(fixture_.https_base(), LINK_GIF, LINK_STILL)
                              .toUtf8());
    }

    void program(const QString &path, const QByteArray &body)
    {
        FixtureReply reply;
        reply.body = body;
        fixture_.program(path, reply);
    }

    void start(QProcess &p) const
    {
        QProcessEnvironment env = km::e2e::program_environment(
            display_->name(), km::test::programdata_root(), runtime_.path());
        env.insert(QStringLiteral("PATH"),
                   bin_.path() + QLatin1Char(':') + env.value(QStringLiteral("PATH")));
        // Nothing but the PATH decides which opener Qt calls.
        for (const char *name :
             {"BROWSER", "DEFAULT_BROWSER", "XDG_CURRENT_DESKTOP", "DESKTOP_SESSION",
              "KDE_FULL_SESSION", "GNOME_DESKTOP_SESSION_ID"}) {
            env.remove(QString::fromLatin1(name));
        }
        p.setProcessEnvironment(env);
        p.setProcessChannelMode(QProcess::MergedChannels);
        p.start(QStringLiteral(KMZD_PATH), {});
    }

    QImage screen(const QString &name = QString()) const
    {
        const QString path = name.isEmpty() ? km::test::data_file(QStringLiteral("screen.png"))
                                            : QStringLiteral(SCREENSHOT_DIR "/") + name;
        EXPECT_TRUE(km::e2e::save_screenshot(display_->name(), path));
        return QImage(path);
    }

    bool click(const QPoint &at) const
    {
        return km::e2e::run_tool(QStringLiteral("xdotool"),
                                 {QStringLiteral("mousemove"), QStringLiteral("--sync"),
                                  QString::number(at.x()), QString::number(at.y()),
                                  QStringLiteral("click"), QStringLiteral("1")},
                                 display_->name())
            .has_value();
    }

    // Frames seen until both of the GIF's colours have been on the screen.
    bool animates() const
    {
        bool a = false;
        bool b = false;
        return wait_until(
            [&] {
                const QImage shot = screen();
                a = a || !box_of(shot, FRAME_A).isEmpty();
                b = b || !box_of(shot, FRAME_B).isEmpty();
                return a && b;
            },
            20000);
    }

    std::unique_ptr<km::test::VirtualDisplay> display_;
    km::test::HttpsFixture fixture_;
    QTemporaryDir runtime_;
    QTemporaryDir bin_;
    QString opener_;
    QString opened_;
};

} // namespace

TEST_F(BannerEndToEnd, AppearsAnimatesStepsAndOpensItsLink)
{
    QProcess program;
    QElapsedTimer since_start;
    since_start.start();
    start(program);
    ASSERT_TRUE(km::e2e::wait_for_window_mapped(display_->name(), WINDOW_TITLE, 30000))
        << program.readAll().toStdString();

    // The first load: 3 s after the window was built, never sooner.
    ASSERT_TRUE(fixture_.wait_for_request(MANIFEST, km::test::scaled_ms(30000)).has_value());
    EXPECT_GE(since_start.elapsed(), 2900);

    QRect banner;
    bool gif_first = false;
    ASSERT_TRUE(wait_until(
        [&] {
            const QImage shot = screen();
            const QRect still = box_of(shot, STILL);
            const QRect gif = box_of(shot, FRAME_A) | box_of(shot, FRAME_B);
            banner = still | gif;
            gif_first = !gif.isEmpty();
            return !banner.isEmpty();
        },
        30000))
        << program.readAll().toStdString();
    const qint64 shown_after = since_start.elapsed();
    RecordProperty("banner_shown_after_ms", int(shown_after));
    std::printf("banner on screen %lld ms after the start\n", static_cast<long long>(shown_after));
    screen(QStringLiteral("banner_e2e_1_shown.png"));
    EXPECT_GE(shown_after, 3000);
    EXPECT_LT(shown_after, 3000 + km::test::scaled_ms(12000));

    // The arrow on the right steps to the other banner.
    const QPoint next_arrow(banner.right() - 2 - 11, banner.center().y());
    if (gif_first) {
        EXPECT_TRUE(animates());
        screen(QStringLiteral("banner_e2e_3_animated.png"));
    }
    ASSERT_TRUE(click(next_arrow));
    ASSERT_TRUE(wait_until([&] {
        const QImage shot = screen();
        const bool still = !box_of(shot, STILL).isEmpty();
        const bool gif = !box_of(shot, FRAME_A).isEmpty() || !box_of(shot, FRAME_B).isEmpty();
        return gif_first ? (still && !gif) : (gif && !still);
    })) << "the arrow did not step to the other banner";
    screen(QStringLiteral("banner_e2e_2_stepped.png"));
    if (!gif_first) {
        EXPECT_TRUE(animates());
        screen(QStringLiteral("banner_e2e_3_animated.png"));
    }

    // A click on the picture: Qt calls the opener it found on the PATH with the link.
    ASSERT_TRUE(click(banner.center()));
    const QString expected = opener_ + QLatin1Char(' ') + (gif_first ? LINK_STILL : LINK_GIF);
    EXPECT_TRUE(wait_until([&] { return km::test::read_text(opened_).contains(expected); }))
        << "opener called: " << km::test::read_text(opened_).toStdString();

    // Both pictures are in the cache folder under their content names.
    EXPECT_EQ(
        QDir(km::test::data_file(QStringLiteral("banner_cache"))).entryList(QDir::Files).size(), 2);
    for (const quint64 window : km::e2e::find_windows(display_->name(), WINDOW_TITLE)) {
        km::e2e::request_close(display_->name(), window);
    }
    EXPECT_TRUE(program.waitForFinished(km::test::scaled_ms(30000)));
    EXPECT_EQ(km::test::read_text(opened_).count(QLatin1Char('\n')), 1);
}
