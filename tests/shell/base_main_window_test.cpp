#include "shell/base_main_window.h"
#include "tests/shell/shell_fakes.h"

#include <QBoxLayout>
#include <QCloseEvent>
#include <QGuiApplication>
#include <QMenu>
#include <QTimer>
#include <QScreen>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

namespace {

using km::test::Job;
using km::test::logged_messages;
using km::test::stored_setting;
using km::test::TestWindow;
using km::test::write_setting;

QSystemTrayIcon *tray_icon(const TestWindow &w)
{
    return km::test::control<QSystemTrayIcon>(w, "tray_icon");
}

// Null until the window first moved or resized.
QTimer *geometry_timer(const TestWindow &w)
{
    // findChild returns null when no child has this name, so a caller asserts the result before
    // using it.
    return w.findChild<QTimer *>(QStringLiteral("geometry_timer"));
}

// Counted in the log to tell how often the close steps have run.
const QString CLOSING = QStringLiteral("=== ПРОГРАММА ЗАКРЫВАЕТСЯ ===");

// The settings are key and value pairs; the expected captions stand in the order start, stop,
// reprint.
struct CaptionCase
{
    const char *name;
    std::vector<std::pair<const char *, const char *>> settings;
    QStringList captions;
};

class Captions : public testing::TestWithParam<CaptionCase>
{
};

TEST_P(Captions, NameTheHotkeys)
{
    for (const auto &[key, value] : GetParam().settings) {
        // Keys are plain Latin text, but a value may be the Cyrillic word for no key and has to be
        // decoded as UTF-8.
        write_setting(QString::fromLatin1(key), QString::fromUtf8(value));
    }
    TestWindow w;
    w.update_button_texts();
    EXPECT_EQ((QStringList{w.page.start.text(), w.page.stop.text(), w.page.reprint.text()}),
              GetParam().captions);
}

// googletest appends the returned name to the test's name, so case names must be unique and made
// of letters, digits and underscores. In the last case a key set to none drops the brackets as
// well as the key name.
INSTANTIATE_TEST_SUITE_P(
    Cases,
    Captions,
    testing::Values(CaptionCase{"defaults",
                                {},
                                {QStringLiteral("Старт (F4)"), QStringLiteral("Стоп (F6)"),
                                 QStringLiteral("Последний (F10)")}},
                    CaptionCase{"changed",
                                {{"start_key", "F5"}, {"stop_key", "F2"}, {"reprint_key", "F11"}},
                                {QStringLiteral("Старт (F5)"), QStringLiteral("Стоп (F2)"),
                                 QStringLiteral("Последний (F11)")}},
                    CaptionCase{"none",
                                {{"start_key", "Нет"}, {"stop_key", "Нет"}, {"reprint_key", "Нет"}},
                                {QStringLiteral("Старт"), QStringLiteral("Стоп"),
                                 QStringLiteral("Последний")}}),
    [](const auto &case_info) { return std::string(case_info.param.name); });

TEST(PrintModes, ManualModeStopsRunningIntakeQuietlyAndAutomaticStartsNothing)
{
    TestWindow w;
    w.base_setup_signals();
    w.page.start_listening();

    // A real click goes through the connections that base_setup_signals made, which a direct call
    // to the slot would bypass.
    w.manual_print_button->click();
    EXPECT_EQ(w.stacked_widget->currentWidget(), w.manual_page);
    EXPECT_FALSE(w.auto_print_button->isChecked());
    EXPECT_TRUE(w.manual_print_button->isChecked());
    // The fake page records one flag per stop: true with the alert, false without.
    EXPECT_EQ(w.page.stops, std::vector<bool>{false}) << "stopped without the alert";

    // Clicking the checked button keeps it checked; no intake runs, so nothing is stopped.
    w.manual_print_button->click();
    EXPECT_TRUE(w.manual_print_button->isChecked());
    EXPECT_EQ(w.page.stops.size(), 1U);

    // The single start counted below is the one made at the top of the test. The log gets one line
    // per click, so the repeated click on the manual button is logged too.
    w.auto_print_button->click();
    EXPECT_EQ(w.stacked_widget->currentWidget(), w.page.page());
    EXPECT_TRUE(w.auto_print_button->isChecked());
    EXPECT_EQ(w.page.starts, 1) << "automatic mode never starts listening";
    EXPECT_EQ(logged_messages(),
              (QStringList{QStringLiteral("Переключение в ручной режим."),
                           QStringLiteral("Переключение в ручной режим."),
                           QStringLiteral("Переключение в автоматический режим.")}));
}

// A stacked widget takes its size hint from its largest page, but leaves out the height of a page
// whose vertical policy is Ignored. Giving the hidden page that policy lets the area shrink to the
// shown one, and Maximum keeps the area from growing past that hint.
TEST(PrintModes, PageAreaTakesTheShownPagesHeight)
{
    TestWindow w;
    w.base_setup_signals();
    w.stacked_widget->setCurrentIndex(1);
    EXPECT_EQ(w.page.page()->sizePolicy().verticalPolicy(), QSizePolicy::Ignored);
    EXPECT_EQ(w.manual_page->sizePolicy().verticalPolicy(), QSizePolicy::Preferred);
    EXPECT_EQ(w.stacked_widget->sizePolicy().verticalPolicy(), QSizePolicy::Maximum);
}

// A range includes both ends and gives one job of one copy per number, in rising order: 5 to 7
// queues "5", "6" and "7". Equal ends give one job, and a start above the end gives none.
TEST(ManualJobs, SingleAndRanges)
{
    struct Case
    {
        int from, to;
        QStringList texts;
    };
    const Case cases[] = {
        {5, 7, {QStringLiteral("5"), QStringLiteral("6"), QStringLiteral("7")}},
        {7,
         10,
         {QStringLiteral("7"), QStringLiteral("8"), QStringLiteral("9"), QStringLiteral("10")}},
        {3, 3, {QStringLiteral("3")}},
        {4, 3, {}},
    };
    for (const Case &c : cases) {
        TestWindow w;
        w.on_manual_print_range(c.from, c.to);
        std::vector<Job> expected;
        for (const QString &t : c.texts) {
            expected.push_back({t, 1, false});
        }
        EXPECT_EQ(w.queue.jobs, expected) << c.from << ".." << c.to;
    }
    TestWindow w;
    // The bar stays in the text and the flag travels beside it: the window queues one job and
    // leaves any splitting to later steps.
    w.on_manual_print(QStringLiteral("A|B"), 3, true);
    EXPECT_EQ(w.queue.jobs, (std::vector<Job>{{QStringLiteral("A|B"), 3, true}}));

    w.drop_queue();
    w.on_manual_print(QStringLiteral("x"), 1, false);
    w.on_manual_print_range(1, 5);
    // The one job left is the "A|B" request from before the queue was dropped.
    EXPECT_EQ(w.queue.jobs.size(), 1U) << "without a queue requests are dropped";
}

// The message goes into the box unchanged, even though it begins with the same words as the title.
TEST(PrintErrors, ShownInAWarningTitledPrintError)
{
    TestWindow w;
    w.show_error_global(QStringLiteral("Ошибка печати: нет бумаги"));
    ASSERT_EQ(w.warnings.size(), 1U);
    EXPECT_EQ(w.warnings[0].first, QStringLiteral("Ошибка печати"));
    EXPECT_EQ(w.warnings[0].second, QStringLiteral("Ошибка печати: нет бумаги"));
}

TEST(Counter, CountsCopiesAndStampsThePrintTime)
{
    TestWindow w;
    w.base_setup_signals();
    // Before the first completed print the time is empty rather than zero.
    EXPECT_FALSE(w.last_print_time().has_value());
    // The counter adds copies, not jobs: 1 + 3 + 1 gives 5 from three jobs. The clock moves on
    // before each one, so the stamp must be that of the last job.
    for (const int copies : {1, 3, 1}) {
        w.now += 1;
        w.on_print_completed_global(copies);
    }
    EXPECT_EQ(w.counter_label->text(), QStringLiteral("РАСПЕЧАТАНО: 5"));
    EXPECT_EQ(w.last_print_time(), w.now);
    EXPECT_FALSE(stored_setting(QStringLiteral("saved_label_counter")).isValid())
        << "without the rolling counter nothing is stored per job";
}

TEST(Counter, RollingCounterRestoresAndStores)
{
    struct Case
    {
        bool roll;
        std::optional<int> stored;
        QString shown;
    };
    const Case cases[] = {
        {true, 120, QStringLiteral("РАСПЕЧАТАНО: 120")},
        {true, std::nullopt, QStringLiteral("РАСПЕЧАТАНО: 0")},
        {false, 120, QStringLiteral("РАСПЕЧАТАНО: 0")},
    };
    for (const Case &c : cases) {
        write_setting(QStringLiteral("roll_counter_enabled"), c.roll);
        // Each row overwrites what the row before it stored; otherwise the second row would start
        // from the 122 left by the first.
        write_setting(QStringLiteral("saved_label_counter"),
                      c.stored ? QVariant(*c.stored) : QVariant());
        TestWindow w;
        w.base_setup_signals();
        EXPECT_EQ(w.counter_label->text(), c.shown) << c.roll;
        w.on_print_completed_global(2);
        // With the rolling counter on, 120 restored plus 2 printed stores 122, and an empty start
        // stores 2. With it off the window counts from 0 and the stored 120 stays as it was.
        const int expected_store = c.roll ? w.label_counter() : c.stored.value_or(0);
        EXPECT_EQ(stored_setting(QStringLiteral("saved_label_counter")).toInt(), expected_store);
    }
}

// The rolling counter is not switched on here, so the window starts from 0 despite the stored 120
// and shows 4 after the print. A confirmed reset still overwrites the stored value.
TEST(Counter, ResetAsksFirstAndAlwaysStoresZero)
{
    write_setting(QStringLiteral("saved_label_counter"), 120);
    TestWindow w;
    w.base_setup_signals();
    w.on_print_completed_global(4);
    w.answer = QMessageBox::No;
    w.confirm_reset_counter();
    EXPECT_EQ(w.label_counter(), 4);
    w.answer = QMessageBox::Yes;
    w.confirm_reset_counter();
    EXPECT_EQ(w.counter_label->text(), QStringLiteral("РАСПЕЧАТАНО: 0"));
    EXPECT_EQ(stored_setting(QStringLiteral("saved_label_counter")).toInt(), 0);
    // One line in all: the refused reset logs nothing.
    EXPECT_EQ(logged_messages(), QStringList{QStringLiteral("Счетчик сброшен.")});
}

// ---- tray and close ----

struct CloseCase
{
    const char *name;
    bool close_to_tray;
    bool tray;
    // Whether close() shuts the window down. It is false only when the option is set and a tray
    // exists, since a window hidden without a tray could not be brought back.
    bool ends;
};

class Closing : public testing::TestWithParam<CloseCase>
{
};

TEST_P(Closing, ToTrayOnlyWhenSetAndATrayExists)
{
    const CloseCase &c = GetParam();
    write_setting(QStringLiteral("close_to_tray"), c.close_to_tray);
    TestWindow w;
    w.has_tray = c.tray;
    w.init_tray(QStringLiteral("/nonexistent/icon.ico"));
    w.page.start_listening();
    w.show();
    w.close();
    EXPECT_EQ(w.is_shut_down(), c.ends);
    EXPECT_EQ(w.isVisible(), false);
    // The window leaves the screen either way; the tray icon stays only while the program goes on
    // running behind it.
    EXPECT_EQ(tray_icon(w)->isVisible(), !c.ends);
    EXPECT_EQ(w.worker.stops, c.ends ? 1 : 0);
    EXPECT_EQ(w.page.stops, c.ends ? std::vector<bool>{false} : std::vector<bool>{});
    EXPECT_EQ(logged_messages().count(CLOSING), c.ends ? 1 : 0);
    // In the rows that ended, a second close must not repeat the steps; in the tray row it must
    // not begin them.
    w.close();
    EXPECT_EQ(logged_messages().count(CLOSING), c.ends ? 1 : 0) << "the close steps run once";
}

INSTANTIATE_TEST_SUITE_P(Cases,
                         Closing,
                         testing::Values(CloseCase{"plain", false, true, true},
                                         CloseCase{"to_tray", true, true, false},
                                         CloseCase{"no_tray_available", true, false, true}),
                         [](const auto &case_info) { return std::string(case_info.param.name); });

TEST(Tray, ExitFromTheMenuRunsTheCloseStepsOnceAlsoFromTheTray)
{
    // With this option a plain close only hides the window, so the exit entry has to get past it
    // to end the program.
    write_setting(QStringLiteral("close_to_tray"), true);
    TestWindow w;
    w.init_tray(QString());
    const QList<QAction *> actions = tray_icon(w)->contextMenu()->actions();
    ASSERT_EQ(actions.size(), 3);
    EXPECT_EQ(actions[0]->text(), QStringLiteral("Развернуть"));
    EXPECT_TRUE(actions[1]->isSeparator());
    EXPECT_EQ(actions[2]->text(), QStringLiteral("Выход"));
    EXPECT_FALSE(tray_icon(w)->icon().isNull()) << "the standard icon stands in for a missing file";

    w.show();
    w.close(); // to the tray
    ASSERT_FALSE(w.is_shut_down());
    actions[2]->trigger();
    EXPECT_TRUE(w.is_shut_down());
    EXPECT_FALSE(tray_icon(w)->isVisible());
    EXPECT_EQ(w.worker.stops, 1);
    w.close();
    EXPECT_EQ(w.worker.stops, 1);
    EXPECT_EQ(logged_messages().count(CLOSING), 1);
}

TEST(Closing, SaysHowManyLabelsAreLeftUnprinted)
{
    const QString LEFT = QStringLiteral("При закрытии остались ненапечатанными этикеток: ");
    struct Case
    {
        // Labels waiting in the print queue, and labels the page reports as not taken. The message
        // gives their sum, 4 + 2 = 6 in the last row, and is left out when the sum is 0.
        int queued, not_taken;
        QStringList lines;
    };
    for (const Case &c : {Case{0, 0, {}}, Case{3, 0, {LEFT + QStringLiteral("3")}},
                          Case{4, 2, {LEFT + QStringLiteral("6")}}}) {
        SCOPED_TRACE(c.queued * 10 + c.not_taken);
        TestWindow w;
        w.queue.waiting = c.queued;
        w.page.not_taken = c.not_taken;
        // The log keeps the messages of earlier rows, so only those added from here on are
        // compared.
        const qsizetype before = logged_messages().size();
        w.shutdown();
        const QStringList logged = logged_messages().mid(before);
        EXPECT_EQ(logged.filter(QStringLiteral("При закрытии")), c.lines);
        // The count has to be the last message of the shutdown. A row without one compares the
        // last message with itself, so the order is tested by the other rows.
        EXPECT_EQ(logged.last(), c.lines.isEmpty() ? logged.last() : c.lines.last())
            << "said after the print worker has stopped";
    }
}

TEST(Tray, MinimiseHidesOnlyWithTheOptionAndATray)
{
    struct Case
    {
        bool option, tray, hidden;
    };
    for (const Case c :
         {Case{true, true, true}, Case{false, true, false}, Case{true, false, false}}) {
        write_setting(QStringLiteral("minimize_to_tray"), c.option);
        TestWindow w;
        w.has_tray = c.tray;
        w.init_tray(QString());
        w.show();
        w.showMinimized();
        QCoreApplication::processEvents();
        // The second pass picks up work that the first one scheduled, so that hiding has had its
        // turn before the check.
        QCoreApplication::processEvents();
        EXPECT_EQ(w.isHidden(), c.hidden) << c.option << c.tray;
        // Double click brings it back in its normal state.
        w.on_tray_activated(QSystemTrayIcon::Trigger);
        EXPECT_EQ(w.isHidden(), c.hidden) << "a single click changes nothing";
        // In the rows where the window was only minimised, the double click must also restore it.
        w.on_tray_activated(QSystemTrayIcon::DoubleClick);
        EXPECT_TRUE(w.isVisible());
        EXPECT_FALSE(w.isMinimized());
    }
}

// ---- placement ----

TEST(Placement, WidthFollowsTheScreenAndHeightIsCapped)
{
    struct Case
    {
        int screen_width, screen_height, hint, banner;
        QSize size;
    };
    // The rows fit a width of 30% of the screen kept within 420 to 600, and a height of hint minus
    // banner plus half the width, at most 90% of the screen. For 1920 by 1040 that is 576 and 300
    // + 288 = 588. A hint of 370 with a banner of 70 gives the same, while a hint of 900 on a
    // screen 600 high is cut to 540.
    const Case cases[] = {
        {1366, 728, 300, 0, {420, 510}},   {1440, 860, 300, 0, {432, 516}},
        {1920, 1040, 300, 0, {576, 588}},  {2560, 1400, 300, 0, {600, 600}},
        {1920, 1040, 370, 70, {576, 588}}, {1920, 600, 900, 0, {576, 540}},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(
            km::first_window_size(QRect(0, 40, c.screen_width, c.screen_height), c.hint, c.banner),
            c.size)
            << c.screen_width;
    }
}

TEST(Placement, RightEdgeAtTheTopThenTheStoredGeometry)
{
    const QRect available = QGuiApplication::primaryScreen()->availableGeometry();
    QByteArray saved;
    QRect saved_geometry;
    {
        TestWindow w;
        w.setup_window_position();
        EXPECT_EQ(w.y(), 0);
        // QRect::right() is left + width - 1: on an area 1000 wide starting at 0, a frame 420 wide
        // goes to x = 999 - 420 = 579.
        EXPECT_EQ(w.x(), available.right() - w.frameGeometry().width());
        w.show();
        w.move(50, 60);
        w.resize(450, 500);
        ASSERT_NE(geometry_timer(w), nullptr);
        EXPECT_TRUE(geometry_timer(w)->isActive());
        EXPECT_EQ(geometry_timer(w)->interval(), 1000);
        // Saving directly spares the wait of a second, and stopping the timer keeps a late timeout
        // from saving again.
        geometry_timer(w)->stop();
        w.save_window_geometry();
        saved_geometry = w.geometry();
        saved = stored_setting(QStringLiteral("window_geometry")).toByteArray();
        ASSERT_FALSE(saved.isEmpty());
        w.hide();
        w.move(70, 80);
        w.save_window_geometry();
        EXPECT_EQ(stored_setting(QStringLiteral("window_geometry")).toByteArray(), saved)
            << "a hidden window stores nothing";
    }
    TestWindow restored;
    restored.setup_window_position();
    EXPECT_EQ(restored.size(), saved_geometry.size());
    // Zero is where a first start puts the window, so any other value shows that the stored
    // position was used.
    EXPECT_NE(restored.y(), 0);

    // Bytes that Qt cannot read as a geometry must lead to the same placement as a first start.
    write_setting(QStringLiteral("window_geometry"), QByteArray("damaged"));
    TestWindow fallback;
    fallback.setup_window_position();
    EXPECT_EQ(fallback.y(), 0);
}

TEST(Placement, AWiderLookWidensTheWindowAtOnceAndKeepsItOnTheScreen)
{
    const QRect available = QGuiApplication::primaryScreen()->availableGeometry();
    TestWindow w;
    // A row of buttons three boxes deep in the central widget, as the cell display's.
    new QVBoxLayout(w.centralWidget());
    QWidget *box = w.centralWidget();
    for (int depth = 0; depth < 3; ++depth) {
        auto *inner = new QWidget;
        box->layout()->addWidget(inner);
        new QVBoxLayout(inner);
        box = inner;
    }
    auto *row = new QHBoxLayout;
    for (const char *caption : {"Старт (F4)", "Стоп (F6)", "Последний (F10)"}) {
        row->addWidget(new QPushButton(QString::fromUtf8(caption)));
    }
    static_cast<QVBoxLayout *>(box->layout())->addLayout(row);
    w.setup_window_position();
    w.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
    const int narrow = w.width();
    EXPECT_EQ(w.frameGeometry().right(), available.right());
    // Bold, wide captions, as a theme's sheet gives them.
    qApp->setStyleSheet(QStringLiteral("QPushButton { font-weight: bold; padding: 8px 60px; }"));
    w.keep_on_screen();
    qApp->setStyleSheet(QString());
    EXPECT_GT(w.width(), narrow) << "the new size is known without waiting for the event loop";
    EXPECT_EQ(w.frameGeometry().right(), available.right());
    EXPECT_GE(w.frameGeometry().left(), available.left());
}

} // namespace
