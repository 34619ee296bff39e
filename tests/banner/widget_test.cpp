// The banner widget offscreen: big picture or strip by height, drawing and the picture's
// rectangle, the arrows' placement and modes, stepping with wrap-around, the shown, hidden and
// empty states, the next load's timer, one loader at a time, and the link click.

#include "banner/banner_widget.h"
#include "banner/km_banner.h"

#include "tests/support/test_env.h"
#include "tests/support/test_pictures.h"
#include "tests/support/test_time.h"

#include <QDesktopServices>
#include <QDir>
#include <QElapsedTimer>
#include <QEnterEvent>
#include <QMovie>
#include <QMouseEvent>
#include <QTest>
#include <QTimer>
#include <QToolButton>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

using namespace km;

namespace {

// Catches what the widget hands to the desktop's browser.
class UrlRecorder : public QObject
{
    Q_OBJECT
public:
    // Kept in order of opening, so a test can compare the whole list and also see that nothing was
    // added.
    QList<QUrl> opened;
public slots:
    // Has to be a slot of this name: SetUp registers it with QDesktopServices by the text "open",
    // which is looked up at run time, so the compiler does not notice a rename.
    void open(const QUrl &url) { opened << url; }
};

// One item in the form the widget expects in a result. An empty picture path becomes a null
// QVariant, meaning that the banner lacks that picture, while an empty link or tool tip stays an
// empty string.
QVariantMap record(const QString &big,
                   const QString &strip,
                   const QString &url = QString(),
                   const QString &tooltip = QString())
{
    return QVariantMap{{QStringLiteral("big"), big.isEmpty() ? QVariant() : QVariant(big)},
                       {QStringLiteral("strip"), strip.isEmpty() ? QVariant() : QVariant(strip)},
                       {QStringLiteral("url"), url},
                       {QStringLiteral("tooltip"), tooltip}};
}

// A successful load as handed to on_loaded. An empty `items` list is still a success and hides the
// widget, unlike FAILURE.
QVariantMap result(const QVariantList &items,
                   int interval = 60,
                   const QString &arrows = QStringLiteral("always"))
{
    return QVariantMap{{QStringLiteral("items"), items},
                       {QStringLiteral("interval"), interval},
                       {QStringLiteral("arrows"), arrows}};
}

// An upper limit, not a delay: the waits using it end as soon as their condition holds.
int wait_ms()
{
    return test::scaled_ms(10000);
}

// Carries no items, interval or arrows, so the widget has to keep what it had before or its
// defaults.
const QVariantMap FAILURE{{QStringLiteral("error"), true}};

QString in_data_folder(const QString &name)
{
    return test::data_file(name);
}

// Stands in for the network. The return type is there to fit the fetcher's signature; the
// attribute tells the compiler that no return statement is due.
[[noreturn]] QByteArray refuse(const BannerRequest &)
{
    throw BannerFetchError("no server in this test");
}

class BannerWidgetTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        QDir().mkpath(test::data_file(QStringLiteral("pics")));
        widget = std::make_unique<BannerWidget>(QStringLiteral("ZUD"), in_data_folder);
        // Set before any event loop runs, because the widget starts a load by itself three seconds
        // after construction, and a slow test would otherwise use the default fetcher.
        widget->set_fetcher(refuse);
        // Reads the member at each call, so a test can move the time by assigning `now` after the
        // widget is made.
        widget->set_epoch_clock([this] { return now; });
        // "file" and "javascript" are caught as well, so a link that ought to be refused would
        // show up in the recorder instead of going to the desktop unnoticed.
        for (const char *scheme : {"http", "https", "file", "javascript"}) {
            QDesktopServices::setUrlHandler(QString::fromLatin1(scheme), &recorder, "open");
        }
    }
    // The handlers are registered for the whole process, whereas the recorder ends with the
    // fixture, so they must be removed before the next test makes its own.
    void TearDown() override
    {
        for (const char *scheme : {"http", "https", "file", "javascript"}) {
            QDesktopServices::unsetUrlHandler(QString::fromLatin1(scheme));
        }
    }

    QString png(const QString &name, int w, int h)
    {
        const QString path = test::data_file(QStringLiteral("pics/") + name);
        // EXPECT, because gtest's ASSERT macros return without a value and so cannot be used in a
        // function that returns one.
        EXPECT_TRUE(test::write_file(path, test::png_bytes(w, h)));
        return path;
    }
    // Four frames of different colours, so that a test can see the frame number move on and go
    // back to 0.
    QString gif(const QString &name, int w, int h)
    {
        const QString path = test::data_file(QStringLiteral("pics/") + name);
        EXPECT_TRUE(test::write_file(
            path, test::animated_gif_bytes(w, h, {Qt::red, Qt::green, Qt::blue, Qt::yellow})));
        return path;
    }
    // Found by object name, which makes the names part of what these tests rely on. A renamed
    // button gives null, and the callers use the pointer unchecked.
    QToolButton *arrow(const char *name) const
    {
        return widget->findChild<QToolButton *>(QString::fromLatin1(name));
    }
    // Asks isHidden and not isVisible: a child of a window that was not shown is never visible,
    // while isHidden reflects the button's own state. Most tests here do not show the widget.
    bool arrows_shown() const
    {
        return !arrow("prev_button")->isHidden() && !arrow("next_button")->isHidden();
    }
    QTimer *refresh_timer() const
    {
        return widget->findChild<QTimer *>(QStringLiteral("refresh_timer"));
    }
    // Delivers the events straight to the widget, so the result does not depend on where the real
    // pointer is. sendEvent handles them before returning and takes no ownership, hence events on
    // the stack.
    void hover(bool over)
    {
        if (over) {
            QEnterEvent enter(QPointF(1, 1), QPointF(1, 1), QPointF(1, 1));
            QCoreApplication::sendEvent(widget.get(), &enter);
        } else {
            QEvent leave(QEvent::Leave);
            QCoreApplication::sendEvent(widget.get(), &leave);
        }
    }
    // A press as the window system delivers it: to the child under the pointer.
    void click_at(const QPoint &pos, Qt::MouseButton button = Qt::LeftButton)
    {
        // The window handle exists only once the native window has been created, so the widget
        // must be shown before this is called. `pos` is in the widget's own coordinates.
        QTest::mouseClick(widget->windowHandle(), button, {}, widget->mapTo(widget->window(), pos));
    }

    // The quarter second is there for the timer test, where it must survive into the milliseconds.
    double now = 1'700'000'000.25;
    UrlRecorder recorder;
    // Declared last and so destroyed first: the widget's clock reads `now`, which has to outlive
    // it.
    std::unique_ptr<BannerWidget> widget;
};

} // namespace

TEST_F(BannerWidgetTest, StartsHiddenAndEmptyWithItsArrowsMade)
{
    EXPECT_TRUE(widget->isHidden());
    EXPECT_EQ(widget->minimumHeight(), STRIP_HEIGHT);
    // A label's size hint follows its pixmap. With both policies ignored the layout sets the size
    // and the picture adapts, not the reverse.
    EXPECT_EQ(widget->sizePolicy().horizontalPolicy(), QSizePolicy::Ignored);
    EXPECT_EQ(widget->sizePolicy().verticalPolicy(), QSizePolicy::Ignored);
    EXPECT_EQ(widget->alignment(), Qt::AlignTop | Qt::AlignHCenter);
    EXPECT_EQ(widget->cache_dir(), test::data_file(QStringLiteral("banner_cache")));
    // Constructing the widget names the cache folder but must not create it.
    EXPECT_FALSE(QDir(widget->cache_dir()).exists());
    EXPECT_EQ(widget->interval(), DEFAULT_INTERVAL_MIN);
    EXPECT_EQ(widget->arrows_mode(), QStringLiteral("always"));
    EXPECT_TRUE(widget->data().isEmpty());
    EXPECT_EQ(widget->choose_path(), std::nullopt);
    // With no banners this must be harmless and leave the label without a picture.
    widget->update_image();
    EXPECT_TRUE(widget->pixmap().isNull());
    EXPECT_EQ(arrow("prev_button")->text(), QString(QChar(0x2039)));
    EXPECT_EQ(arrow("next_button")->text(), QString(QChar(0x203A)));
    EXPECT_EQ(arrow("prev_button")->toolTip(), QStringLiteral("Предыдущий баннер"));
    EXPECT_EQ(arrow("next_button")->toolTip(), QStringLiteral("Следующий баннер"));
    // Hidden although the mode is "always", since there is nothing to step through yet.
    EXPECT_FALSE(arrows_shown());
    EXPECT_FALSE(refresh_timer()->isActive());
    EXPECT_TRUE(refresh_timer()->isSingleShot());
    EXPECT_EQ(refresh_timer()->timerType(), Qt::PreciseTimer); // never before the boundary
}

TEST_F(BannerWidgetTest, FirstLoadStartsThreeSecondsAfterConstruction)
{
    // Atomic because the fetcher runs on the loader's thread while the test reads the count.
    std::atomic<int> calls{0};
    QElapsedTimer clock;
    // Started before the widget is built, so the measured time covers the whole delay.
    clock.start();
    BannerWidget fresh(QStringLiteral("ZUD"), in_data_folder);
    // The fixture's own widget also comes to its first load during this wait, but it has `refuse`
    // as its fetcher and does not add to `calls`.
    fresh.set_fetcher([&](const BannerRequest &request) -> QByteArray {
        EXPECT_EQ(request.wait_timeout_ms, 10000);
        ++calls;
        throw BannerFetchError("none");
    });
    ASSERT_TRUE(QTest::qWaitFor([&] { return calls.load() == 1; }, test::scaled_ms(20000)));
    EXPECT_GE(clock.elapsed(), 3000);
    // Its failure arms the next load; the widget stays hidden.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return fresh.findChild<QTimer *>(QStringLiteral("refresh_timer"))->isActive(); },
        wait_ms()));
    EXPECT_TRUE(fresh.isHidden());
}

// The big picture is taken if the widget has at least 90 % of the height that the picture needs at
// the widget's width. 1200x300 at width 600 needs 150, so 135 is enough and 134 is not. The big
// picture is also used at any height when there is no strip. A width of 0 or an unreadable big
// picture leads to the strip, but without a strip even the unreadable path is returned.
TEST_F(BannerWidgetTest, BigPictureWhenHighEnoughElseTheStrip)
{
    const QString big = png(QStringLiteral("big.png"), 1200, 300);
    const QString strip = png(QStringLiteral("strip.png"), 600, 70);
    const QString broken = test::data_file(QStringLiteral("pics/broken.png"));
    ASSERT_TRUE(test::write_file(broken, "not a picture"));
    const struct
    {
        QString big;
        QString strip;
        QSize widget;
        QString shown;
    } cases[] = {
        {big, strip, {600, 135}, big}, // needed 150: 135 is 90 % of it
        {big, strip, {600, 134}, strip},       {big, QString(), {600, 70}, big},
        {QString(), strip, {600, 400}, strip}, {big, strip, {0, 400}, strip},
        {broken, strip, {600, 400}, strip},    {broken, QString(), {600, 400}, broken},
    };
    for (const auto &c : cases) {
        widget->on_loaded(result({record(c.big, c.strip)}));
        // Resized after the load, so the choice has to follow the present size and not the one at
        // loading time.
        widget->resize(c.widget);
        EXPECT_EQ(widget->choose_path(), std::optional<QString>(c.shown))
            << c.widget.width() << "x" << c.widget.height();
    }
}

// The picture is centred across and sits at the top. Each arrow is 22 wide and 2 pixels inside the
// picture's edge: for a picture at x 100 and 400 wide, the right one starts at 100 + 400 - 22 - 2
// = 476. Height 56 is centred, (120 - 56) / 2 = 32. Pictures 30 and 31 high get arrows of 32 that
// stick out, and (31 - 32) / 2 must round down to -1, where integer division in C++ would give 0.
// Likewise an odd width of 401 starts at 99, not 100.
TEST_F(BannerWidgetTest, PictureRectangleAndArrowPlacement)
{
    const struct
    {
        QSize picture;
        QSize widget;
        QRect rect;
        QRect prev;
        QRect next;
    } cases[] = {
        {{400, 120}, {600, 120}, {100, 0, 400, 120}, {102, 32, 22, 56}, {476, 32, 22, 56}},
        {{1200, 300}, {600, 200}, {0, 0, 600, 150}, {2, 47, 22, 56}, {576, 47, 22, 56}},
        {{600, 30}, {600, 70}, {0, 0, 600, 30}, {2, -1, 22, 32}, {576, -1, 22, 32}},
        {{600, 31}, {600, 70}, {0, 0, 600, 31}, {2, -1, 22, 32}, {576, -1, 22, 32}},
        {{401, 100}, {600, 100}, {99, 0, 401, 100}, {101, 22, 22, 56}, {476, 22, 22, 56}},
    };
    int n = 0;
    for (const auto &c : cases) {
        const QString path =
            png(QStringLiteral("p%1.png").arg(n++), c.picture.width(), c.picture.height());
        widget->resize(c.widget);
        // The same picture twice, because arrows need at least two banners to appear.
        widget->on_loaded(result({record(path, QString()), record(path, QString())}));
        EXPECT_EQ(widget->image_rect(), c.rect) << c.picture.width() << "x" << c.picture.height();
        EXPECT_EQ(arrow("prev_button")->geometry(), c.prev);
        EXPECT_EQ(arrow("next_button")->geometry(), c.next);
        EXPECT_TRUE(arrows_shown());
    }

    // No picture on the label: the arrows go against the whole widget.
    BannerWidget bare(QStringLiteral("ZUD"), in_data_folder);
    // A new widget is needed: an unreadable picture leaves the previous one on the label, so the
    // fixture's widget would still show the last case's picture.
    bare.set_fetcher(refuse);
    bare.resize(600, 100);
    bare.on_loaded(result({record(QStringLiteral("/nonexistent.png"), QString()),
                           record(QStringLiteral("/nonexistent.png"), QString())}));
    EXPECT_EQ(bare.image_rect(), QRect(0, 0, 600, 100));
    EXPECT_EQ(bare.findChild<QToolButton *>(QStringLiteral("next_button"))->geometry(),
              QRect(576, 22, 22, 56));
}

// 1200x300 fits 600x200 by its width at half size, then 300x200 at a quarter. The label's pixmap
// itself has the scaled size, and image_rect agrees with it.
TEST_F(BannerWidgetTest, StillPictureIsScaledIntoTheWidgetOnEveryResize)
{
    const QString big = png(QStringLiteral("big.png"), 1200, 300);
    widget->resize(600, 200);
    widget->on_loaded(result({record(big, QString())}));
    EXPECT_EQ(widget->pixmap().size(), QSize(600, 150));
    widget->resize(300, 200);
    EXPECT_EQ(widget->pixmap().size(), QSize(300, 75));
    EXPECT_EQ(widget->image_rect(), QRect(0, 0, 300, 75));
}

// Arrows need two or more banners and then a mode that allows them: "always", or "hover" while the
// mouse is over the widget. Any other mode in the table, the empty one included, keeps them
// hidden.
TEST_F(BannerWidgetTest, ArrowsFollowTheModeTheCountAndTheMouse)
{
    const QString path = png(QStringLiteral("a.png"), 400, 100);
    const struct
    {
        const char *mode;
        int count;
        bool shown_outside;
        bool shown_over;
    } cases[] = {
        {"always", 2, true, true},  {"always", 1, false, false}, {"hover", 2, false, true},
        {"hover", 1, false, false}, {"never", 2, false, false},  {"", 3, false, false},
    };
    widget->resize(600, 100);
    for (const auto &c : cases) {
        QVariantList items;
        for (int i = 0; i < c.count; ++i) {
            items << record(path, QString());
        }
        widget->on_loaded(result(items, 60, QString::fromLatin1(c.mode)));
        // Over first and outside second, so each case leaves the mouse outside and the next one
        // starts from the same state.
        hover(true);
        EXPECT_EQ(arrows_shown(), c.shown_over) << c.mode << " " << c.count;
        hover(false);
        EXPECT_EQ(arrows_shown(), c.shown_outside) << c.mode << " " << c.count;
    }
}

TEST_F(BannerWidgetTest, ArrowsStepThroughTheBannersWrappingAround)
{
    const QString path = png(QStringLiteral("a.png"), 400, 100);
    widget->resize(600, 100);
    now = 0; // slot 0
    // All three share one picture, so the tool tip is what tells the banners apart.
    widget->on_loaded(result({record(path, QString(), QString(), QStringLiteral("a")),
                              record(path, QString(), QString(), QStringLiteral("b")),
                              record(path, QString(), QString(), QStringLiteral("c"))}));
    EXPECT_EQ(widget->index(), 0);
    EXPECT_EQ(widget->toolTip(), QStringLiteral("a"));
    QTest::mouseClick(arrow("prev_button"), Qt::LeftButton);
    EXPECT_EQ(widget->index(), 2);
    EXPECT_EQ(widget->toolTip(), QStringLiteral("c"));
    QTest::mouseClick(arrow("next_button"), Qt::LeftButton);
    EXPECT_EQ(widget->index(), 0);
    widget->show_item(3);
    EXPECT_EQ(widget->index(), 0);
    widget->show_item(-1);
    // Any integer is accepted and brought into range by a modulo that is not negative. For three
    // banners -4 gives 2, where the % operator of C++ would give -1; 7 gives 1.
    EXPECT_EQ(widget->index(), 2);
    widget->show_item(-4);
    EXPECT_EQ(widget->index(), 2);
    widget->show_item(7);
    EXPECT_EQ(widget->index(), 1);
}

// One widget goes through the whole sequence, and each step relies on the state left by the step
// before, so the order of the loads matters.
TEST_F(BannerWidgetTest, ResultsShowHideOrKeepTheBanner)
{
    const QString a = png(QStringLiteral("a.png"), 400, 100);
    const QString b = png(QStringLiteral("b.png"), 300, 100);
    const QString anim = gif(QStringLiteral("c.gif"), 40, 10);
    widget->resize(600, 100);

    // An error as the first result: still hidden, nothing taken.
    widget->on_loaded(FAILURE);
    EXPECT_TRUE(widget->isHidden());
    EXPECT_TRUE(widget->items().isEmpty());

    // 1,700,000,000 s lies in hour slot 472222, which is banner 1 of 3.
    widget->on_loaded(result({record(a, QString(), QString(), QStringLiteral("ta")),
                              record(b, QString(), QString(), QStringLiteral("tb")),
                              record(anim, QString(), QString(), QStringLiteral("tc"))},
                             60, QStringLiteral("hover")));
    EXPECT_FALSE(widget->isHidden());
    EXPECT_EQ(widget->index(), 1);
    EXPECT_EQ(widget->current_path(), std::optional<QString>(b));
    EXPECT_EQ(widget->arrows_mode(), QStringLiteral("hover"));

    // Picked by hand, then a failed load: banner, tool tip, state and mode all stay.
    widget->show_item(2);
    ASSERT_NE(widget->movie(), nullptr);
    // A QPointer turns null when its object is destroyed, which is how the release of the
    // animation is checked further down.
    const QPointer<QMovie> movie = widget->movie();
    widget->on_loaded(FAILURE);
    EXPECT_FALSE(widget->isHidden());
    // The slot of the moment is still banner 1, so a 2 here shows that the failed load did not
    // choose again.
    EXPECT_EQ(widget->index(), 2);
    EXPECT_EQ(widget->toolTip(), QStringLiteral("tc"));
    EXPECT_EQ(widget->movie(), movie.data());
    EXPECT_EQ(widget->arrows_mode(), QStringLiteral("hover"));
    EXPECT_EQ(widget->items().size(), 3);

    // No banner: hidden, the animation stopped and released, the arrows hidden.
    hover(true);
    widget->on_loaded(result({}, 30, QStringLiteral("always")));
    EXPECT_TRUE(widget->isHidden());
    EXPECT_TRUE(movie.isNull());
    EXPECT_EQ(widget->current_path(), std::nullopt);
    EXPECT_FALSE(arrows_shown());
    // Taken over even from a result without banners, since the next load is timed by it.
    EXPECT_EQ(widget->interval(), 30);

    // Banners again: shown with the banner of the moment (30-minute slot 944444: banner 0).
    widget->on_loaded(result({record(a, QString()), record(b, QString())}, 30));
    EXPECT_FALSE(widget->isHidden());
    // The earlier pick by hand is forgotten: index 2 would not even exist in the new list of two.
    EXPECT_EQ(widget->index(), 0);
    EXPECT_EQ(widget->current_path(), std::optional<QString>(a));
}

// The delay runs to the next multiple of the interval plus five seconds, and is capped at one
// hour. In the first case the next 900-second boundary is 1,700,000,100, so 99.75 s + 5 s =
// 104,750 ms. Exactly on a boundary the following one counts: at 60 s with one minute, 60 + 5 = 65
// s. Two seconds past the hour gives 3603 s, which the cap cuts to 3600.
TEST_F(BannerWidgetTest, NextLoadIsArmedJustAfterTheNextBoundaryAtMostAnHourAhead)
{
    const QString a = png(QStringLiteral("a.png"), 400, 100);
    const struct
    {
        bool error;
        int interval;
        double now;
        int timer_ms;
    } cases[] = {
        {false, 15, 1'700'000'000.25, 104'750},
        {false, 120, 7200.0 * 236112 - 6000, 3'600'000}, // 100 min to the boundary: the cap
        {true, 0, 3600.0 * 472222 + 2, 3'600'000},       // error first: the default hour
        {true, 0, 3600.0 * 472222 + 1000, 2'605'000},
        {false, 1, 59.5, 5500},
        {false, 1, 60, 65'000},
    };
    for (const auto &c : cases) {
        // A new widget for each case, so that in the error rows the failure really is the first
        // result and the default interval applies. The interval of 0 in those rows is not used.
        BannerWidget fresh(QStringLiteral("ZUD"), in_data_folder);
        fresh.set_fetcher(refuse);
        fresh.set_epoch_clock([&] { return c.now; });
        fresh.on_loaded(c.error ? FAILURE : result({record(a, QString())}, c.interval));
        const QTimer *timer = fresh.findChild<QTimer *>(QStringLiteral("refresh_timer"));
        EXPECT_TRUE(timer->isActive());
        EXPECT_EQ(timer->interval(), c.timer_ms) << c.interval << " min at " << c.now;
    }
}

TEST_F(BannerWidgetTest, OneLoaderAtATimeAndAbortedAtDestruction)
{
    std::atomic<int> calls{0};
    std::atomic<bool> release{false};
    // Holds the load open until the test releases it or the widget asks for an abort. It polls
    // every 10 ms, so either request is noticed quickly.
    auto blocking = [&](const BannerRequest &request) -> QByteArray {
        ++calls;
        while (!release.load()) {
            if (request.abort->load()) {
                throw BannerFetchError("aborted");
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return R"({"banners": []})";
    };
    widget->set_fetcher(blocking);
    widget->refresh();
    const BannerLoader *first = widget->loader();
    ASSERT_NE(first, nullptr);
    // Waits until the fetcher has been entered, so the second refresh surely comes while a load is
    // under way.
    ASSERT_TRUE(QTest::qWaitFor([&] { return calls.load() == 1; }, wait_ms()));
    widget->refresh();
    EXPECT_EQ(widget->loader(), first);
    release = true;
    // The timer is armed when a result is handled, so an active timer tells that the first load
    // has ended and a new one may start.
    ASSERT_TRUE(QTest::qWaitFor([&] { return refresh_timer()->isActive(); }, wait_ms()));
    EXPECT_TRUE(widget->items().isEmpty());
    widget->refresh();
    EXPECT_NE(widget->loader(), first);
    ASSERT_TRUE(QTest::qWaitFor([&] { return calls.load() == 2; }, wait_ms()));

    // A load that would wait for ever ends with the widget.
    release = false;
    auto other = std::make_unique<BannerWidget>(QStringLiteral("ZUD"), in_data_folder);
    other->set_fetcher(blocking);
    other->refresh();
    ASSERT_TRUE(QTest::qWaitFor([&] { return calls.load() == 3; }, wait_ms()));
    QElapsedTimer clock;
    clock.start();
    // The destructor has to raise the abort flag and wait for the loader. The fetcher uses locals
    // of this test by reference, so it must not run on after them. Two seconds leaves ample room
    // over the 10 ms polling.
    other.reset();
    EXPECT_LT(clock.elapsed(), 2000);
}

TEST_F(BannerWidgetTest, LeftPressOnThePictureOpensItsWebLinkOnly)
{
    const QString path = png(QStringLiteral("a.png"), 400, 120);
    widget->resize(600, 120);
    widget->on_loaded(result({record(path, QString(), QStringLiteral("https://kemri.example/a")),
                              record(path, QString(), QStringLiteral("http://kemri.example/b")),
                              record(path, QString(), QStringLiteral("file:///etc/passwd")),
                              record(path, QString(), QStringLiteral("javascript:alert(1)")),
                              record(path, QString())}));
    // Needed for click_at, which sends its presses through the window.
    widget->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(widget.get(), wait_ms()));
    widget->show_item(0);

    // The right button on the picture, where a left press would open the first link.
    click_at({300, 60}, Qt::RightButton);
    // The picture covers x 100 to 499 of the 600 wide widget, so x = 50 is on the widget but
    // beside the picture.
    click_at({50, 60});  // beside the picture
    // The arrow covers x 102 to 123 and y 32 to 87. The press goes to the button and must not also
    // open the link of the picture below it.
    click_at({110, 60}); // on the left arrow: steps back to the last banner
    EXPECT_EQ(widget->index(), 4);
    click_at({300, 60}); // the last banner has no link
    EXPECT_TRUE(recorder.opened.isEmpty());

    widget->show_item(0);
    click_at({300, 60});
    widget->show_item(1);
    // In the same columns as the left arrow but above it, as that starts at y = 32: here the
    // picture gets the press.
    click_at({105, 2});
    EXPECT_EQ(recorder.opened, (QList<QUrl>{QUrl(QStringLiteral("https://kemri.example/a")),
                                            QUrl(QStringLiteral("http://kemri.example/b"))}));

    // The "file" banner is pressed twice, with another one in between, to show that a refused link
    // is logged once and not at each press.
    for (int index : {2, 3, 2}) {
        widget->show_item(index);
        click_at({300, 60});
    }
    // Still the two web links from before; the recorder also catches the refused schemes, so an
    // opened one would be counted.
    EXPECT_EQ(recorder.opened.size(), 2);
    const QString log = test::read_text(test::data_file(
        QStringLiteral("log_") + QDate::currentDate().toString(QStringLiteral("yyyy-MM-dd"))
        + QStringLiteral(".log")));
    EXPECT_EQ(log.count(QStringLiteral("BANNER: Ссылка баннера не открыта (допускаются только "
                                       "http и https): file:///etc/passwd")),
              1)
        << log.toStdString();
    EXPECT_EQ(log.count(QStringLiteral("javascript:alert(1)")), 1);
}

// The widget has no window here, so the event is sent to it directly. A mouse event starts out
// accepted, so finding it not accepted shows that it went through the label's own handling.
TEST_F(BannerWidgetTest, PressWithoutBannersOpensNothingAndReachesTheLabel)
{
    QMouseEvent press(QEvent::MouseButtonPress, QPointF(5, 5), QPointF(5, 5), Qt::LeftButton,
                      Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(widget.get(), &press);
    EXPECT_TRUE(recorder.opened.isEmpty());
    EXPECT_FALSE(press.isAccepted()); // QLabel's handling passes it on
}

// A resize that keeps the same picture rescales the running QMovie, whereas stepping or changing
// between big and strip replaces it.
TEST_F(BannerWidgetTest, AnimationGoesOnThroughResizesAndRestartsWhenShownAgain)
{
    const QString big = gif(QStringLiteral("big.gif"), 120, 30);
    const QString strip = png(QStringLiteral("strip.png"), 600, 70);
    widget->resize(600, 200);
    widget->on_loaded(result({record(big, strip), record(big, strip)}));
    widget->show();
    ASSERT_NE(widget->movie(), nullptr);
    QPointer<QMovie> movie = widget->movie();
    EXPECT_EQ(movie->state(), QMovie::Running);
    EXPECT_EQ(movie->scaledSize(), QSize(600, 150));
    // The animation must have left frame 0 first, or the restart checked below could not be told
    // from one that never moved.
    ASSERT_TRUE(QTest::qWaitFor([&] { return movie->currentFrameNumber() > 0; }, wait_ms()));

    widget->resize(400, 300);
    EXPECT_EQ(widget->movie(), movie.data());
    EXPECT_EQ(movie->state(), QMovie::Running);
    EXPECT_EQ(movie->scaledSize(), QSize(400, 100));
    EXPECT_EQ(widget->image_rect(), QRect(0, 0, 400, 100));

    // The same file on the next banner: set up afresh, from the first frame.
    QTest::mouseClick(arrow("next_button"), Qt::LeftButton);
    // The old movie must be gone by the time the click returns, not at some later pass of the
    // event loop.
    EXPECT_TRUE(movie.isNull());
    movie = widget->movie();
    ASSERT_FALSE(movie.isNull());
    EXPECT_EQ(movie->currentFrameNumber(), 0);

    // Too low for the big picture: the strip replaces it, and back.
    widget->resize(600, 100);
    EXPECT_TRUE(movie.isNull());
    EXPECT_EQ(widget->current_path(), std::optional<QString>(strip));
    EXPECT_EQ(widget->pixmap().size(), QSize(600, 70));
    widget->resize(600, 200);
    ASSERT_NE(widget->movie(), nullptr);
    EXPECT_EQ(widget->movie()->state(), QMovie::Running);
}

TEST_F(BannerWidgetTest, UnreadableStillPictureLeavesThePreviousOneShown)
{
    const QString good = png(QStringLiteral("good.png"), 400, 100);
    const QString broken = test::data_file(QStringLiteral("pics/broken.png"));
    ASSERT_TRUE(test::write_file(broken, "not a picture"));
    widget->resize(600, 100);
    // Slot 0, so the readable picture comes first and there is something to keep.
    now = 0;
    widget->on_loaded(result({record(good, QString()), record(broken, QString())}));
    // The cache key identifies a pixmap's content, so an equal key later means that the label's
    // picture was not replaced, not merely that it has the same size.
    const qint64 shown = widget->pixmap().cacheKey();
    widget->show_item(1);
    // The path does move on to the unreadable file, so current_path and the picture on the label
    // differ in this state.
    EXPECT_EQ(widget->current_path(), std::optional<QString>(broken));
    EXPECT_EQ(widget->pixmap().cacheKey(), shown);
}

#include "widget_test.moc"
