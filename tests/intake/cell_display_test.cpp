// The cell displays as the user and the intake meet them. One file, long on purpose: every case
// runs on the same display fixture (settings, print queue, simulated keyboard, loopback client).

#include "foundation/app_paths.h"
#include "foundation/timed_alert_box.h"
#include "intake/cell_number_display.h"
#include "platform/simulated_keyboard.h"
#include "printing/print_queue.h"
#include "tests/intake/intake_test_helpers.h"
#include "tests/intake/loopback_client.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QFile>
#include <QLabel>
#include <QLayout>
#include <QPushButton>
#include <QSettings>
#include <QTimer>

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace {

using km::CellNumberDisplay;
using km::PrintJob;
using km::PrintQueue;
using km::platform::KeyboardLayout;
using km::platform::SimulatedKeyboard;
using km::test::todays_log;
using km::test::wait_until;

// Writes one setting the way a separate process or dialog would, through its own QSettings object.
// The sync() puts the value into the file before the call returns, so a display handler called on
// the next line already meets it.
void set_setting(const QString &key, const QVariant &value)
{
    const std::unique_ptr<QSettings> settings = km::open_settings();
    settings->setValue(key, value);
    settings->sync();
}

// Takes out whatever is queued now, in queue order, and leaves the queue empty. The zero wait
// makes get() return an empty item at once when nothing is left, which ends the loop. The tests
// also call it just to discard jobs, so that the next count starts from zero. An item that is not
// a PrintJob makes std::get throw and fails the test.
std::vector<PrintJob> drain(PrintQueue &queue)
{
    std::vector<PrintJob> jobs;
    while (const auto item = queue.get(std::chrono::milliseconds(0))) {
        jobs.push_back(std::get<PrintJob>(*item));
    }
    return jobs;
}

// Checks a label against what every intake path here should queue: one copy, not split. A barcode
// of std::nullopt means that none was attached, and it does not equal an empty string.
void expect_job(const PrintJob &job, const QString &text, const std::optional<QString> &barcode)
{
    EXPECT_EQ(job.text, text);
    EXPECT_EQ(job.copies.toInt(), 1);
    EXPECT_FALSE(job.split_at_half);
    EXPECT_EQ(job.barcode_info, barcode);
}

// Collects the alerts on screen, at any depth below the display. The visibility check matters
// because a box that has been closed can still be a child object for a while, and it must not
// count as shown.
std::vector<km::TimedAlertBox *> alerts(QWidget &display)
{
    std::vector<km::TimedAlertBox *> found;
    for (auto *alert : display.findChildren<km::TimedAlertBox *>()) {
        if (alert->isVisible()) {
            found.push_back(alert);
        }
    }
    return found;
}

// Takes the first button found in the alert, so the alert must have one; there is no null check.
QString alert_button_text(km::TimedAlertBox *alert)
{
    return alert->findChild<QPushButton *>()->text();
}

class CellDisplayTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The simulated keyboard has to be in place before a test starts listening, because the
        // hook thread registers with whichever facility is set at that time.
        km::platform::set_keyboard_hook_facility(keyboard);
        // The display gets a plain pointer to the fixture's queue. Tests may replace it with
        // another queue or with null.
        display.print_queue = &queue;
        display.web_server_port = km::test::free_loopback_port();
    }
    // Runs for tests that never started listening too, so stop_listening must cope with an idle
    // display. The order matters: the hook is taken down while the simulated keyboard is still the
    // facility, and only then is the facility reset. Passing false keeps an alert from opening
    // during the clean-up.
    void TearDown() override
    {
        display.stop_listening(false);
        km::platform::set_keyboard_hook_facility(nullptr);
    }

    // Starts listening with a printer chosen and waits until the hook is registered.
    void start()
    {
        // Without a printer the start button opens an error box instead of starting, as
        // StartNeedsPrinterAndRunsOnce shows.
        set_setting(QStringLiteral("printer"), QStringLiteral("Virtual Label Printer"));
        display.start_button->click();
        // A failed ASSERT here leaves only start(), not the test that called it; the test then
        // goes on with a display that is not listening.
        ASSERT_TRUE(display.stop_button->isEnabled());
        // The hook is registered on its own thread after click() has returned. Keys typed before
        // that would reach no hook.
        ASSERT_TRUE(wait_until([this] { return keyboard->hook_count() == 1; }));
    }

    std::shared_ptr<SimulatedKeyboard> keyboard = std::make_shared<SimulatedKeyboard>();
    PrintQueue queue;
    // Created without a parent and never deleted here: the display makes itself the parent of the
    // counter, as WidgetsAsBuilt checks, and so deletes it.
    QLabel *counter = new QLabel(QStringLiteral("РАСПЕЧАТАНО: 0"));
    // Declared last so that it is destroyed first, while the queue it points to still exists. It
    // must also follow the counter, which its constructor takes.
    CellNumberDisplay display{nullptr, counter};
};

// Pins the state before any listening: texts, object names, fixed heights and which buttons can be
// pressed. It runs without the fixture, so no keyboard, queue or port is needed to build a
// display.
TEST(CellDisplayLayout, WidgetsAsBuilt)
{
    auto *counter = new QLabel(QStringLiteral("РАСПЕЧАТАНО: 0"));
    CellNumberDisplay display(nullptr, counter);
    EXPECT_EQ(display.title->text(), QStringLiteral("ОЖИДАНИЕ"));
    EXPECT_EQ(display.title->height(), 52);
    EXPECT_EQ(display.number->height(), 82);
    EXPECT_EQ(counter->height(), 50);
    // The parent is the display itself even though the counter was created outside it, so
    // ownership has passed to the display.
    EXPECT_EQ(counter->parentWidget(), &display);
    EXPECT_EQ(display.start_button->objectName(), QStringLiteral("startButton"));
    EXPECT_EQ(display.stop_button->objectName(), QStringLiteral("stopButton"));
    EXPECT_EQ(display.reprint_button->objectName(), QStringLiteral("reprintButton"));
    EXPECT_EQ(display.start_button->text(), QStringLiteral("Старт (F4)"));
    EXPECT_EQ(display.stop_button->text(), QStringLiteral("Стоп (F6)"));
    EXPECT_EQ(display.reprint_button->text(), QStringLiteral("Последний (F8)"));
    EXPECT_EQ(display.reprint_button->toolTip(), QStringLiteral("Печать последнего номера"));
    EXPECT_TRUE(display.start_button->isEnabled());
    EXPECT_FALSE(display.stop_button->isEnabled());
    EXPECT_FALSE(display.reprint_button->isEnabled());
    // Numbers from outside are never rendered as markup.
    EXPECT_EQ(display.number->textFormat(), Qt::PlainText);

    CellNumberDisplay bare;
    EXPECT_EQ(bare.layout()->count(), 5); // title, number, spacing, buttons, stretch
}

// One number from the browser, the start number in force and whether a label is expected. The
// number is UTF-8 and is used exactly as written, spaces included.
struct BrowserCase
{
    int start_print_number;
    const char *number;
    bool printed;
};

// A number below the start number is shown but neither printed nor remembered; any other is
// printed and becomes the one to reprint. Each round resets the remembered values first, so a
// round cannot pass on what the previous one left behind.
TEST_F(CellDisplayTest, BrowserNumberFilteredByStartNumber)
{
    // The part before a hyphen is what counts: "12-3" is skipped for start 13, since 12 < 13, and
    // printed for start 12. Spaces and a plus sign do not hide a number, so " 4 " and "+4" are
    // below 5. Text with no whole number to compare is printed whatever the start: "A-5", "-5"
    // with nothing before its hyphen, "12.5" and "<b>7</b>". The twenty nines exceed 64 bits and
    // must still not be taken for a small number.
    const BrowserCase cases[] = {
        {13, "12-3", false},   {12, "12-3", true},
        {1, "0", false},       {1000, "A-5", true},
        {1000, "-5", true},    {1000, "12.5", true},
        {5, " 4 ", false},     {5, "+4", false},
        {5, " 5 ", true},      {1, "99999999999999999999", true},
        {1, "<b>7</b>", true},
    };
    for (const BrowserCase &c : cases) {
        const QString text = QString::fromUtf8(c.number);
        SCOPED_TRACE(c.number);
        set_setting(QStringLiteral("start_print_number"), c.start_print_number);
        // Marker values that no case uses: a skipped number must leave both as they are, and a
        // printed one must replace both.
        display.last_successful_number = QStringLiteral("before");
        display.last_decoded_barcode = QStringLiteral("old");
        // Disabled by hand so that a printed number is seen to enable it and a skipped one is seen
        // not to.
        display.reprint_button->setEnabled(false);

        display.on_browser_number_received(text, QStringLiteral("2040000123"));

        // Holds for skipped numbers too, and with the spaces kept: trimming serves the comparison,
        // not the display.
        EXPECT_EQ(display.number->text(), text);
        const std::vector<PrintJob> jobs = drain(queue);
        if (c.printed) {
            EXPECT_EQ(display.title->text(), QStringLiteral("ПОЛУЧЕН НОМЕР"));
            ASSERT_EQ(jobs.size(), 1u);
            expect_job(jobs[0], text, QStringLiteral("2040000123"));
            EXPECT_EQ(display.last_successful_number, text);
            EXPECT_EQ(display.last_decoded_barcode, QStringLiteral("2040000123"));
            EXPECT_TRUE(display.reprint_button->isEnabled());
            EXPECT_TRUE(
                todays_log().contains(QStringLiteral("Режим браузера: номер '") + text
                                      + QStringLiteral("' отправлен в очередь на печать.")));
        } else {
            EXPECT_EQ(display.title->text(), QStringLiteral("ПРОПУЩЕН"));
            EXPECT_TRUE(jobs.empty());
            EXPECT_EQ(display.last_successful_number, QStringLiteral("before"));
            EXPECT_EQ(display.last_decoded_barcode, QStringLiteral("old"));
            EXPECT_FALSE(display.reprint_button->isEnabled());
            EXPECT_TRUE(todays_log().contains(QStringLiteral("Режим браузера: номер '") + text
                                              + QStringLiteral("' ПРОПУЩЕН (меньше стартового № ")
                                              + QString::number(c.start_print_number)
                                              + QStringLiteral(").")));
        }
    }
    // One second after the last number the title falls back to waiting.
    EXPECT_TRUE(wait_until(
        [this] { return display.title->text() == QStringLiteral("ОЖИДАНИЕ ИЗ БРАУЗЕРА"); }));
}

// The file is rewritten behind the display's back, with no QSettings object involved. The start
// numbers alternate around 20, so a value left over from the previous round gives the wrong result
// each time: with 30 still in force after the change to 10, the number 20 would be skipped instead
// of printed.
TEST_F(CellDisplayTest, AStartNumberChangedByHandAppliesToTheNextNumber)
{
    const QString path = km::get_app_path(QStringLiteral("settings.ini"));
    // Replaces the whole file, then moves its modification time forward. The ASSERTs inside return
    // from the lambda, not from the test.
    const auto write_by_hand = [&](const QByteArray &start, int seconds_later) {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write("[General]\nprinter=P\nstart_print_number=" + start + "\n");
        file.close();
        // An editor saving a moment later: the same size, a later modification time.
        ASSERT_TRUE(file.open(QIODevice::ReadWrite));
        // The rounds take far less than a second, so real modification times could be too close to
        // tell apart. The offsets of 1 to 4 seconds grow from round to round to keep each save
        // later than the one before. Setting the time needs an open file, hence the second open,
        // which does not truncate.
        ASSERT_TRUE(file.setFileTime(QDateTime::currentDateTime().addSecs(seconds_later),
                                     QFileDevice::FileModificationTime));
    };
    struct Case
    {
        QByteArray start;
        int seconds_later;
        bool printed; // the number 20
    };
    for (const Case &c :
         {Case{"30", 1, false}, Case{"10", 2, true}, Case{"31", 3, false}, Case{"5", 4, true}}) {
        SCOPED_TRACE(c.start.toStdString());
        write_by_hand(c.start, c.seconds_later);
        display.on_browser_number_received(QStringLiteral("20"), QStringLiteral(" "));
        EXPECT_EQ(drain(queue).size(), c.printed ? 1u : 0u);
    }
    // And through the settings object, as the dialog saves.
    set_setting(QStringLiteral("start_print_number"), 100);
    // 20 is below the new 100. This save carries the present time, which can be earlier than the
    // time given to the last hand-written file, and the change has to be noticed all the same.
    display.on_browser_number_received(QStringLiteral("20"), QStringLiteral(" "));
    EXPECT_TRUE(drain(queue).empty());
}

// Line breaks in a received number are written to the log as visible escapes, so the text after
// them stays on the same log line. All three messages that quote the number are covered: printed,
// skipped and reprinted.
TEST_F(CellDisplayTest, ReceivedLineBreaksCannotForgeLogLines)
{
    const QString received = QStringLiteral("7-\r\n[12:00:00.000] ПРОГРАММА ВЗЛОМАНА");
    const QString logged = QStringLiteral("7-\\u000d\\u000a[12:00:00.000] ПРОГРАММА ВЗЛОМАНА");
    const struct
    {
        // The part before the hyphen is 7, so start 1 takes the printing branch and start 50 the
        // skipping one.
        int start_print_number;
        const char *logged_tail; // UTF-8
    } cases[] = {{1, "' отправлен в очередь на печать."},
                 {50, "' ПРОПУЩЕН (меньше стартового № 50)."}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.start_print_number);
        set_setting(QStringLiteral("start_print_number"), c.start_print_number);
        display.on_browser_number_received(received, QStringLiteral(" "));
        EXPECT_TRUE(todays_log().contains(QStringLiteral("Режим браузера: номер '") + logged
                                          + QString::fromUtf8(c.logged_tail)));
    }
    display.reprint_last_number();
    EXPECT_TRUE(todays_log().contains(QStringLiteral("Ручная печать последнего: ") + logged));
    // The decisive check: the forged time stamp never stands at the beginning of a line.
    EXPECT_FALSE(todays_log().contains(QStringLiteral("\n[12:00:00.000] ПРОГРАММА")));
    // Printed as received.
    const std::vector<PrintJob> jobs = drain(queue);
    // One job from the round with start 1 and one from the reprint. The skipped round queued
    // nothing and did not replace the remembered number.
    ASSERT_EQ(jobs.size(), 2u);
    EXPECT_EQ(jobs[0].text, received);
    EXPECT_EQ(jobs[1].text, received);
}

// A reprint goes by what is remembered, the last text and the last browser barcode, and not by the
// settings. After each accepted press the button is disabled for a short pause, which keeps a
// double press from giving two labels.
TEST_F(CellDisplayTest, ReprintRepeatsLastLabelWithItsBarcode)
{
    // Nothing sent yet: nothing logged or queued.
    display.reprint_last_number();
    EXPECT_TRUE(drain(queue).empty());
    EXPECT_FALSE(todays_log().contains(QStringLiteral("Ручная печать последнего")));

    display.on_browser_number_received(QStringLiteral("15"), QStringLiteral("ШК-1"));
    drain(queue);
    // A raised start number does not stop the reprint.
    set_setting(QStringLiteral("start_print_number"), 100);
    // 15 is below the new start number 100, so a reprint that went through the filter would queue
    // nothing.
    display.reprint_button->click();
    EXPECT_FALSE(display.reprint_button->isEnabled());
    display.reprint_button->click(); // within the pause: the button is disabled
    std::vector<PrintJob> jobs = drain(queue);
    ASSERT_EQ(jobs.size(), 1u);
    expect_job(jobs[0], QStringLiteral("15"), QStringLiteral("ШК-1"));
    EXPECT_TRUE(todays_log().contains(QStringLiteral("Ручная печать последнего: 15")));
    EXPECT_TRUE(wait_until([this] { return display.reprint_button->isEnabled(); }));

    // After a status label the status word is reprinted, with the browser number's barcode.
    display.handle_special_scan_instantly(QStringLiteral("БРАК"), QStringLiteral("print_defect"));
    // Discards the status label's own job, so that the single job counted next is the reprint.
    drain(queue);
    display.reprint_last_number();
    jobs = drain(queue);
    ASSERT_EQ(jobs.size(), 1u);
    // The text and the barcode come from different events: the status label replaced the text but
    // left the barcode of number 15. The label itself was queued without a barcode.
    expect_job(jobs[0], QStringLiteral("БРАК"), QStringLiteral("ШК-1"));
}

// With no queue the number is still remembered and the reprint is still logged; the handlers have
// to check the pointer before putting a job. The pause runs as usual, so the button does not stay
// disabled.
TEST_F(CellDisplayTest, ReprintWithoutQueueStillPausesButton)
{
    display.print_queue = nullptr;
    display.on_browser_number_received(QStringLiteral("15"), QString());
    display.reprint_last_number();
    EXPECT_TRUE(todays_log().contains(QStringLiteral("Ручная печать последнего: 15")));
    EXPECT_FALSE(display.reprint_button->isEnabled());
    EXPECT_TRUE(wait_until([this] { return display.reprint_button->isEnabled(); }));
}

// What the scanner types, the setting that permits the label, and the word printed on it.
struct StatusCase
{
    const char *keys;
    const char *setting;
    const char *word; // UTF-8
};

// Goes the whole way from simulated key presses through the hook thread to the queue: 4 keyboard
// states, 4 codes, each allowed and then refused, which makes 32 scans.
TEST_F(CellDisplayTest, ScannedServiceCodesQueueStatusLabelsWhenAllowed)
{
    const StatusCase cases[] = {
        {"defectGoodsMark", "print_defect", "БРАК"},
        {"ExcessGoods", "print_surplus", "ИЗЛИШЕК"},
        {"PvzGoods", "print_pvz", "для ПВЗ"},
        {"SellersGoods", "print_supplier", "ПОСТАВЩИК"},
    };
    struct Keyboard
    {
        KeyboardLayout layout;
        bool caps;
    };
    // Layout and Caps Lock change the characters that the same keys produce. A scanner presses
    // keys, so each code must be recognised in all four states.
    const Keyboard keyboards[] = {{KeyboardLayout::Latin, false},
                                  {KeyboardLayout::Russian, false},
                                  {KeyboardLayout::Latin, true},
                                  {KeyboardLayout::Russian, true}};
    start();
    // The log keeps the refusals of earlier rounds, so finding the text once proves nothing about
    // the present scan. Waiting until the count reaches this number does.
    int logged_refusals = 0;
    for (const Keyboard &k : keyboards) {
        keyboard->set_layout(k.layout);
        keyboard->set_caps_lock(k.caps);
        for (const StatusCase &c : cases) {
            for (const bool allowed : {true, false}) {
                SCOPED_TRACE(std::string(c.keys) + (allowed ? " allowed" : " refused"));
                const QString word = QString::fromUtf8(c.word);
                set_setting(QLatin1String(c.setting), allowed);
                // The line break is the key press that ends a code. The scan is handled on another
                // thread, so both branches below wait for its effect.
                keyboard->type_keys(QLatin1String(c.keys) + QLatin1Char('\n'));
                if (allowed) {
                    // Relies on the queue being empty before each scan: an allowed round drains it
                    // and a refused round adds nothing.
                    ASSERT_TRUE(wait_until([this] { return queue.size() == 1; }));
                    const std::vector<PrintJob> jobs = drain(queue);
                    expect_job(jobs[0], word, std::nullopt);
                    EXPECT_EQ(display.title->text(), QStringLiteral("СТАТУС"));
                    EXPECT_EQ(display.number->text(), word);
                    EXPECT_EQ(display.last_successful_number, word);
                } else {
                    const QString refusal = QStringLiteral("СКАНЕР: Получен код ") + word
                                            + QStringLiteral(". Печать ЗАПРЕЩЕНА в настройках. "
                                                             "Игнорирую.");
                    ++logged_refusals;
                    ASSERT_TRUE(wait_until([&] {
                        return todays_log().count(QStringLiteral("Печать ЗАПРЕЩЕНА"))
                               == logged_refusals;
                    }));
                    EXPECT_TRUE(todays_log().contains(refusal));
                    // Checked after the refusal has appeared in the log, so the scan has been
                    // dealt with by then and the queue is not empty merely because it was read too
                    // early.
                    EXPECT_EQ(queue.size(), 0);
                }
            }
        }
    }
}

// None of these settings is written in this test, and a missing one counts as allowed. The same
// text four times gives four jobs, so status labels have no duplicate check like the one for
// scanned cell numbers.
TEST_F(CellDisplayTest, StatusLabelsPrintWithoutSettingsFile)
{
    for (const char *key : {"print_defect", "print_surplus", "print_pvz", "print_supplier"}) {
        display.handle_special_scan_instantly(QStringLiteral("X"), QLatin1String(key));
    }
    EXPECT_EQ(drain(queue).size(), 4u);
    // A status label leaves the browser barcode memory alone.
    EXPECT_FALSE(display.last_decoded_barcode.has_value());
}

// Stopping by button opens an alert whose button counts down to its own closing, as far as the
// settings ask for it. Each round starts and stops afresh, since the settings differ.
TEST_F(CellDisplayTest, StopShowsCountdownAlert)
{
    struct AlertCase
    {
        QVariant enabled;
        QVariant seconds;
        const char *button;
        const char *after_tick;
    };
    // The first case writes no settings and so meets the defaults, a countdown from 15. It has to
    // stay first, because the values written by later cases remain in the file. With closing
    // switched off the seconds are ignored and the button shows no number.
    const AlertCase cases[] = {
        {QVariant(), QVariant(), "OK (15)", "OK (14)"},
        {true, 3, "OK (3)", "OK (2)"},
        {false, 3, "OK", nullptr},
    };
    for (const AlertCase &c : cases) {
        SCOPED_TRACE(c.button);
        if (c.enabled.isValid()) {
            set_setting(QStringLiteral("auto_close_enabled"), c.enabled);
            set_setting(QStringLiteral("auto_close_seconds"), c.seconds);
        }
        start();
        display.stop_button->click();
        EXPECT_TRUE(display.start_button->isEnabled());
        EXPECT_FALSE(display.stop_button->isEnabled());
        EXPECT_EQ(display.title->text(), QStringLiteral("ОСТАНОВЛЕНО"));
        // Checked without waiting: the click returns only after the hook thread has ended.
        EXPECT_TRUE(display.keyboard_hook_thread->isFinished());
        const std::vector<km::TimedAlertBox *> shown = alerts(display);
        ASSERT_EQ(shown.size(), 1u);
        EXPECT_EQ(shown[0]->windowTitle(), QStringLiteral("Внимание"));
        EXPECT_EQ(alert_button_text(shown[0]), QLatin1String(c.button));
        // The operator can press start again while the alert is open.
        EXPECT_FALSE(shown[0]->isModal());
        if (c.after_tick) {
            // Calls the timer's handler directly, which saves waiting a second in each round.
            shown[0]->update_timer(); // the tick one second later
            EXPECT_EQ(alert_button_text(shown[0]), QLatin1String(c.after_tick));
        }
        shown[0]->accept();
        // The box may go away a little after accept(), and the next round expects exactly one
        // visible alert.
        ASSERT_TRUE(wait_until([this] { return alerts(display).empty(); }));
    }
    // Without the message: no alert.
    start();
    display.stop_listening(false);
    EXPECT_TRUE(alerts(display).empty());
    EXPECT_EQ(display.title->text(), QStringLiteral("ОСТАНОВЛЕНО"));
}

// A status label schedules a return to the waiting text after 1.5 seconds. If stopping left that
// pending, it would overwrite the stopped title and clear the number on a display that no longer
// listens.
TEST_F(CellDisplayTest, StopDropsPendingDisplayResets)
{
    start();
    display.handle_special_scan_instantly(QStringLiteral("БРАК"), QStringLiteral("print_defect"));
    display.stop_listening(false);
    // A timer set after the status label's resets fires after them.
    bool passed = false;
    // Due 1600 ms from here, later than the 1500 ms reset that was set earlier, so once it has
    // fired a surviving reset would have fired too.
    QTimer::singleShot(1600, &display, [&passed] { passed = true; });
    ASSERT_TRUE(wait_until([&passed] { return passed; }));
    EXPECT_EQ(display.title->text(), QStringLiteral("ОСТАНОВЛЕНО"));
    EXPECT_EQ(display.number->text(), QStringLiteral("БРАК"));
}

// Covers the idle stop from being off by default, through its expiry, to a number of minutes no
// timer can hold.
TEST_F(CellDisplayTest, IdleStopFiresAfterSetMinutes)
{
    start();
    EXPECT_FALSE(display.idle_timer->isActive());
    // Starting again while listening is ignored, so the display must be stopped first for the new
    // settings to take effect.
    display.stop_listening(false);

    set_setting(QStringLiteral("idle_autostop_enabled"), true);
    set_setting(QStringLiteral("idle_autostop_minutes"), 7);
    start();
    ASSERT_TRUE(display.idle_timer->isActive());
    // Minutes become milliseconds: 7 * 60 * 1000 = 420000.
    EXPECT_EQ(display.idle_timer->interval(), 7 * 60 * 1000);
    display.on_browser_number_received(QStringLiteral("20"), QString());
    EXPECT_TRUE(display.idle_timer->isActive());

    // The timer's expiry, without waiting seven minutes.
    QMetaObject::invokeMethod(display.idle_timer, "timeout");
    EXPECT_TRUE(
        todays_log().contains(QStringLiteral("ТАЙМАУТ ПРОСТОЯ: Сработало автонажатие СТОП.")));
    EXPECT_FALSE(display.idle_timer->isActive());
    EXPECT_TRUE(display.start_button->isEnabled());
    // The idle stop shows the same alert as the stop button, so the operator learns that listening
    // has ended.
    EXPECT_EQ(alerts(display).size(), 1u);

    // A hand-edited value too large for a timer gets the longest interval, not a wrapped one.
    set_setting(QStringLiteral("idle_autostop_minutes"), 40000000);
    start();
    EXPECT_TRUE(display.idle_timer->isActive());
    // 40000000 minutes are 2400000000000 ms, while an int ends at 2147483647, a little under 35792
    // minutes.
    EXPECT_EQ(display.idle_timer->interval(), std::numeric_limits<int>::max());
}

// Each print that comes in while listening starts the idle time over: a browser number, a
// scanned status label and a scanned cell number. The timer runs precisely and the time since
// its last start is read against a clock started before the event, so a busy machine cannot
// blur a restart with a timer that just kept running.
TEST_F(CellDisplayTest, IdleTimeStartsOverWithEachPrint)
{
    set_setting(QStringLiteral("idle_autostop_enabled"), true);
    set_setting(QStringLiteral("idle_autostop_minutes"), 7);
    start();
    const int interval = display.idle_timer->interval();
    ASSERT_EQ(interval, 7 * 60 * 1000);
    // A coarse timer may shift its expiry by up to 5 per cent, which for seven minutes is 21
    // seconds and would swamp the 300 ms measured below.
    display.idle_timer->setTimerType(Qt::PreciseTimer);
    const std::pair<const char *, std::function<void()>> events[] = {
        {"browser number",
         [this] { display.on_browser_number_received(QStringLiteral("20"), QString()); }},
        {"status label",
         [this] {
             display.handle_special_scan_instantly(QStringLiteral("БРАК"),
                                                   QStringLiteral("print_defect"));
         }},
        {"scanned number", [this] { display.on_cell_detected(QStringLiteral("31")); }},
    };
    for (const auto &[name, event] : events) {
        SCOPED_TRACE(name);
        // Gives each event a full interval to begin with, whatever the previous one did to the
        // timer.
        display.idle_timer->start();
        // Some of the idle time passes.
        ASSERT_TRUE(
            wait_until([&] { return display.idle_timer->remainingTime() < interval - 300; }));
        QElapsedTimer since_before;
        since_before.start();
        event();
        const int remaining = display.idle_timer->remainingTime();
        // With a restart, 2 ms after the event about 419998 ms remain and the bound is 420000 - 2
        // - 1 = 419997. Without one, less than 419700 ms remained before the event, so the check
        // fails however slow the machine is. The remaining time is read before the clock, so a
        // delay between the two only lowers the bound. The extra 1 absorbs rounding to whole
        // milliseconds.
        EXPECT_GE(remaining, interval - since_before.elapsed() - 1);
        drain(queue);
    }
}

// A status label shows for one and a half seconds, then the display waits for the scanner
// again with the number cleared. Timers set just before and just after the label bound the
// reset from both sides whatever the machine's load: timers fire in the order they fall due.
TEST_F(CellDisplayTest, StatusLabelIsClearedAfterOneAndAHalfSeconds)
{
    start();
    struct Seen
    {
        QString title;
        QString number;
    };
    // Optional, because an empty number is the expected result after the reset and must differ
    // from a probe that never fired.
    std::optional<Seen> before_reset;
    std::optional<Seen> after_reset;
    QTimer::singleShot(1400, Qt::PreciseTimer, &display, [&] {
        before_reset = Seen{display.title->text(), display.number->text()};
    });
    display.handle_special_scan_instantly(QStringLiteral("БРАК"), QStringLiteral("print_defect"));
    QTimer::singleShot(1600, Qt::PreciseTimer, &display, [&] {
        after_reset = Seen{display.title->text(), display.number->text()};
    });
    ASSERT_TRUE(wait_until([&] { return after_reset.has_value(); }));
    // The earlier probe was due 200 ms before the later one, so it must have run by now.
    ASSERT_TRUE(before_reset.has_value());
    EXPECT_EQ(before_reset->title, QStringLiteral("СТАТУС"));
    EXPECT_EQ(before_reset->number, QStringLiteral("БРАК"));
    EXPECT_EQ(after_reset->title, QStringLiteral("ОЖИДАНИЕ СКАНЕРА"));
    EXPECT_EQ(after_reset->number, QString());
}

// A refused start leaves the display as it was, with no hook thread created, and a second start
// while listening keeps the running one.
TEST_F(CellDisplayTest, StartNeedsPrinterAndRunsOnce)
{
    km::test::SeenBox box;
    // Arranged before the click because the message box holds up click() until something closes
    // it.
    km::test::close_next_message_box(&box);
    display.start_button->click();
    ASSERT_TRUE(box.seen);
    EXPECT_EQ(box.title, QStringLiteral("Ошибка"));
    EXPECT_EQ(box.text, QStringLiteral("Выберите принтер в настройках"));
    EXPECT_TRUE(display.start_button->isEnabled());
    EXPECT_EQ(display.title->text(), QStringLiteral("ОЖИДАНИЕ"));
    EXPECT_FALSE(display.keyboard_hook_thread);
    EXPECT_TRUE(todays_log().contains(
        QStringLiteral("Отображена ошибка пользователю: Выберите принтер в настройках")));

    start();
    EXPECT_EQ(display.title->text(), QStringLiteral("ОЖИДАНИЕ ИЗ БРАУЗЕРА"));
    km::GlobalKeyboardHook *hook = display.keyboard_hook_thread.get();
    // Called directly, past the button, to test the guard in the method itself. The same thread
    // object and a single hook show that nothing was replaced or added.
    display.start_listening(); // already listening: ignored
    EXPECT_EQ(display.keyboard_hook_thread.get(), hook);
    EXPECT_EQ(keyboard->hook_count(), 1);
}

// An intake failure reports its own message box, so the countdown alert would be a second notice
// for the same stop. The hook is gone by the time the call returns.
TEST_F(CellDisplayTest, IntakeErrorStopsWithoutAlert)
{
    start();
    km::test::SeenBox box;
    km::test::close_next_message_box(&box);
    display.show_error_and_stop(QStringLiteral("Порт занят"));
    ASSERT_TRUE(box.seen);
    EXPECT_EQ(box.text, QStringLiteral("Порт занят"));
    EXPECT_TRUE(display.start_button->isEnabled());
    EXPECT_TRUE(alerts(display).empty());
    EXPECT_EQ(keyboard->hook_count(), 0);
}

// The scanner mode's handlers, offered to a display that takes numbers from a scanner search.
class FakeScannerWorker final : public km::ScannerWorker
{
public:
    // Counts instead of acting, so a test can tell that a timeout ended the search session exactly
    // once.
    void stop_scan_session() override { ++session_stops; }
    void stop() override {}
    int session_stops = 0;
};

// Scanned numbers pass two filters, the start number and a comparison with the last printed
// number, and neither a skipped nor a repeated number gives a label.
TEST_F(CellDisplayTest, ScannerModeDuplicatesAndStartNumber)
{
    set_setting(QStringLiteral("start_print_number"), 10);
    // Spaces and leading zeros are dropped before the comparison, so this is 7, below 10.
    display.on_cell_detected(QStringLiteral(" 007"));
    EXPECT_EQ(display.title->text(), QStringLiteral("НОМЕР ЯЧЕЙКИ"));
    EXPECT_TRUE(todays_log().contains(QStringLiteral("Пропуск печати: 7 < 10")));
    // A number below the start is not remembered, so it cannot count as the last one in the
    // duplicate check.
    EXPECT_FALSE(display.last_successful_number.has_value());

    display.last_decoded_barcode = QStringLiteral("ШК");
    // The second "12" repeats the last number and is dropped. The later one is printed, because
    // "13" came between: just the last number is compared, not the whole history. "1-2" is printed
    // although the start number is 10, so here the part before a hyphen is not compared as it is
    // for browser numbers.
    for (const char *number : {"12", "12", "13", "12", "1-2"}) {
        display.on_cell_detected(QLatin1String(number));
    }
    std::vector<PrintJob> jobs = drain(queue);
    ASSERT_EQ(jobs.size(), 4u);
    expect_job(jobs[0], QStringLiteral("12"), QStringLiteral("ШК"));
    EXPECT_EQ(jobs[1].text, QStringLiteral("13"));
    EXPECT_EQ(jobs[2].text, QStringLiteral("12"));
    EXPECT_EQ(jobs[3].text, QStringLiteral("1-2"));
    EXPECT_TRUE(todays_log().contains(QStringLiteral("Дубль номера '12'. Пропуск.")));

    // With reprints allowed, the number that was printed last goes through again.
    set_setting(QStringLiteral("allow_reprints"), true);
    display.on_cell_detected(QStringLiteral("1-2"));
    EXPECT_EQ(drain(queue).size(), 1u);
}

// The queue holds one job and is filled beforehand, so the scanned number finds no room.
TEST_F(CellDisplayTest, ScannerModeFullQueueIsReportedAndNotRemembered)
{
    PrintQueue full(1);
    full.put(PrintJob{QStringLiteral("x"), 1, false, std::nullopt});
    display.print_queue = &full;
    km::test::SeenBox box;
    km::test::close_next_message_box(&box);
    display.on_cell_detected(QStringLiteral("44"));
    ASSERT_TRUE(box.seen);
    EXPECT_EQ(box.text, QStringLiteral("Очередь печати переполнена!\nПроверьте принтер (замятие "
                                       "бумаги, кабель, питание)."));
    // Not remembering the number matters: once the printer works again, a repeated scan of 44 must
    // not be dropped as a duplicate.
    EXPECT_FALSE(display.last_successful_number.has_value());
    EXPECT_TRUE(todays_log().contains(
        QStringLiteral("ОШИБКА: Очередь печати переполнена. Принтер не отвечает.")));
}

// A wrong code either shows an error that clears itself or stops the intake, depending on a
// setting; a search that runs out of time is reported as not found.
TEST_F(CellDisplayTest, ScannerModeInvalidCodeAndTimeout)
{
    start();
    // Written after start() and still obeyed, so the setting is read when a code is refused and
    // not when listening begins.
    set_setting(QStringLiteral("autostop_on_error"), false);
    display.on_invalid_code_scanned(QStringLiteral("XYZ"));
    EXPECT_EQ(display.title->text(), QStringLiteral("ОШИБКА ВВОДА"));
    EXPECT_EQ(display.number->text(), QStringLiteral("НЕВЕРНЫЙ ШК"));
    EXPECT_TRUE(display.stop_button->isEnabled());
    EXPECT_TRUE(
        todays_log().contains(QStringLiteral("ОШИБКА/НЕВЕРНЫЙ ФОРМАТ: Код XYZ. Автостоп: False")));
    // The error text goes away by itself and listening continues, so the operator can simply scan
    // again.
    EXPECT_TRUE(wait_until([this] { return display.number->text().isEmpty(); }));
    EXPECT_EQ(display.title->text(), QStringLiteral("ОЖИДАНИЕ СКАНЕРА"));

    set_setting(QStringLiteral("autostop_on_error"), true);
    // The same code now ends listening and leaves the alert and a request to press start.
    display.on_invalid_code_scanned(QStringLiteral("XYZ"));
    EXPECT_EQ(display.title->text(), QStringLiteral("ОСТАНОВЛЕНО"));
    EXPECT_EQ(display.number->text(), QStringLiteral("НАЖМИТЕ СТАРТ"));
    EXPECT_TRUE(display.start_button->isEnabled());
    EXPECT_EQ(alerts(display).size(), 1u);

    FakeScannerWorker worker;
    display.scanner_worker = &worker;
    display.last_scanned_code = QStringLiteral("ABC");
    display.on_worker_timeout();
    EXPECT_EQ(worker.session_stops, 1);
    EXPECT_EQ(display.title->text(), QStringLiteral("НЕ НАЙДЕНО"));
    EXPECT_EQ(display.number->text(), QStringLiteral("ИЗЛИШЕК?"));
    const QString log = todays_log();
    EXPECT_LT(
        log.indexOf(QStringLiteral("GUI TIMEOUT: Время вышло.")),
        log.indexOf(QStringLiteral("Код 'ABC', ячейка не найдена (таймаут). Печать отменена.")));
    // The worker is a local object and the display outlives it, so the pointer is cleared before
    // the worker goes out of scope.
    display.scanner_worker = nullptr;
}

} // namespace
