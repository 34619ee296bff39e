// The settings cycle with the real dialog, the real print queue and print worker on the
// virtual printers, and the hotkey filter on simulated hotkeys: what an accepted dialog
// changes must reach the next print job, the hotkeys and the theme.

#include "app/main_window.h"
#include "tests/shell/main_window_probe.h"
#include "tests/shell/shell_fakes.h"
#include "tests/support/settings_controls.h"
#include "tests/support/test_time.h"

#include "foundation/app_paths.h"
#include "foundation/km_logger.h"
#include "foundation/themes.h"
#include "platform/global_hotkeys.h"
#include "platform/spooler.h"
#include "platform/virtual_printer.h"
#include "printing/printer_thread.h"
#include "settings/settings_window.h"
#include "shell/global_hotkey.h"
#include "shell/reminders.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTimeEdit>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <functional>
#include <memory>

namespace {

using km::test::control;
using km::test::reminder_controls;

using km::platform::VirtualPrinterConfig;
using km::platform::VirtualPrinterSpooler;
using km::test::FakePage;
using km::test::stored_setting;
using km::test::write_setting;

// The first printer keeps its default configuration, so its documents are looked up under the
// default name.
const QString FIRST = km::platform::VIRTUAL_PRINTER_NAME;
const QString SECOND = QStringLiteral("Second Label Printer");

// This is the Windows virtual-key code of F1. The function keys follow in sequence, so F5 is 0x70
// + 4 = 0x74.
constexpr int VK_F1 = 0x70;

// The second printer gets a name and page size of its own, so a job sent to the wrong printer
// shows up in the wrong output folder.
QList<VirtualPrinterConfig> two_printers()
{
    VirtualPrinterConfig first;
    VirtualPrinterConfig second;
    second.name = SECOND;
    second.page_width_mm = 75;
    second.page_height_mm = 120;
    return {first, second};
}

// The manifests of the documents a printer wrote, oldest first.
QList<QJsonObject> manifests(const VirtualPrinterSpooler &spooler, const QString &printer)
{
    const QDir folder(spooler.output_folder(printer));
    QList<QJsonObject> out;
    // Sorting is by file name, so the order by age holds as long as the spooler's names sort in
    // the order of writing.
    const QStringList names = folder.entryList({QStringLiteral("*.json")}, QDir::Files, QDir::Name);
    for (const QString &name : names) {
        out << QJsonDocument::fromJson(km::test::read_text(folder.filePath(name)).toUtf8())
                   .object();
    }
    return out;
}

// The largest font cell height of a document's first page: the cell number's.
int main_text_height(const QJsonObject &manifest)
{
    // The document must have at least one page, because `first()` needs a non-empty array. An
    // entry without a height counts as 0, and a page without texts gives 0.
    int height = 0;
    const QJsonArray texts = manifest[QStringLiteral("pages")]
                                 .toArray()
                                 .first()
                                 .toObject()[QStringLiteral("texts")]
                                 .toArray();
    for (const QJsonValue &op : texts) {
        height = std::max(height, op.toObject()[QStringLiteral("height")].toInt());
    }
    return height;
}

// The fixture joins a real window, dialog, queue and print worker to virtual printers and
// simulated hotkeys. The listening page is the one fake, so starts and stops can be counted while
// print jobs still travel the real path to a written document.
class AcceptedSettings : public testing::Test
{
protected:
    void SetUp() override
    {
        // The spooler is installed and the settings are written before the window is built, so its
        // print worker starts with the virtual printers and the 58x40 label. Storing the version
        // keeps the reset for old settings from touching them.
        spooler = std::make_shared<VirtualPrinterSpooler>(two_printers());
        km::platform::set_spooler(spooler);
        write_setting(QStringLiteral("app_version"), QStringLiteral("3.5.0"));
        write_setting(QStringLiteral("printer"), FIRST);
        write_setting(QStringLiteral("label_size"), QStringLiteral("58x40"));
        window = std::make_unique<km::MainWindow>();
        // The window is built directly and not through `start_program`, so the test attaches the
        // hotkey filter itself and then registers the keys.
        window->set_hotkey_filter(std::make_unique<km::GlobalHotKey>(
            *window, [](const QString &name) { return km::get_app_path(name); },
            [](const QString &line) { km::log_event(line); }, keys));
        window->hotkey_filter()->register_hotkeys();
        // Without a second argument the real queue stays in place, which `print` depends on.
        real_page = probe().replace_parts(&page);
        completed = std::make_unique<QSignalSpy>(probe().printer_thread(),
                                                 &km::PrinterThread::print_completed);
    }
    void TearDown() override
    {
        // The order matters. The window goes while the virtual spooler is still installed, since
        // its worker may hold an open printer. The style sheet is cleared last because an accepted
        // dialog sets it for the whole application.
        probe().replace_parts(real_page);
        window.reset();
        km::platform::set_spooler(nullptr);
        qApp->setStyleSheet(QString());
    }

    km::test::MainWindowProbe probe() { return km::test::MainWindowProbe(*window); }
    QTimer *restart_timer() { return control<QTimer>(*window, "listening_restart_timer"); }

    // Prints one label from the manual page and waits for the worker's report.
    void print(const QString &text)
    {
        // The count taken beforehand makes the wait end on a new report and not on one from an
        // earlier job. The worker runs in its own thread, and the wait processes events so that
        // its signal can arrive. A failed ASSERT here leaves this helper, not the calling test.
        const int before = int(completed->size());
        probe().on_manual_print(text, 1, false);
        ASSERT_TRUE(QTest::qWaitFor([&] { return completed->size() > before; },
                                    km::test::scaled_ms(10000)));
    }

    // Opens the real dialog from the settings button; `edit` plays the user's changes, then
    // OK is clicked.
    void run_dialog(const std::function<void(km::SettingsWindow &)> &edit)
    {
        // `edit` is captured by value because the window keeps this function after `run_dialog`
        // has returned.
        probe().set_settings_dialog([edit](QWidget *parent) {
            km::SettingsWindow dialog(parent, km::SettingsWindowHooks{});
            // The timer is queued before `exec`, so it fires inside the dialog's own loop, when
            // the dialog is open. Clicking OK ends that loop, and `dialog` is still alive on the
            // stack until then.
            QTimer::singleShot(0, &dialog, [&dialog, edit] {
                edit(dialog);
                control<QDialogButtonBox>(dialog, "button_box")
                    ->button(QDialogButtonBox::Ok)
                    ->click();
            });
            return dialog.exec();
        });
        // The click runs the whole cycle before it returns, so callers can check the applied
        // settings on the next line.
        control<QPushButton>(*window, "settings_button")->click();
    }

    std::shared_ptr<VirtualPrinterSpooler> spooler;
    km::platform::SimulatedHotkeys keys;
    std::unique_ptr<km::MainWindow> window;
    km::ListeningPage *real_page = nullptr;
    FakePage page;
    std::unique_ptr<QSignalSpy> completed;
};

// One accepted dialog changes printer, label size, theme and two hotkeys. The test then follows
// each change to where it takes effect.
TEST_F(AcceptedSettings, NextJobHotkeysAndThemeFollowTheDialog)
{
    print(QStringLiteral("11"));
    const QList<QJsonObject> before = manifests(*spooler, FIRST);
    ASSERT_EQ(before.size(), 1);
    page.start_listening();

    run_dialog([](km::SettingsWindow &d) {
        control<QComboBox>(d, "printer_combo")->setCurrentText(SECOND);
        control<QComboBox>(d, "size_combo")->setCurrentText(QStringLiteral("30x20"));
        control<QComboBox>(d, "theme_combo")->setCurrentText(QStringLiteral("Светлая"));
        control<QComboBox>(d, "start_key_edit")->setCurrentText(QStringLiteral("F5"));
        control<QComboBox>(d, "reprint_key_edit")->setCurrentText(QStringLiteral("Нет"));
    });
    EXPECT_EQ(stored_setting(QStringLiteral("label_size")).toString(), QStringLiteral("30x20"));

    // The map goes from hotkey id to key code: 1 is F5 (0x70 + 4) and 2 is F6 (0x70 + 5). Choosing
    // "Нет" for the reprint key leaves no third entry.
    EXPECT_EQ(keys.registered(), (std::map<int, int>{{1, VK_F1 + 4}, {2, VK_F1 + 5}}))
        << "Start on F5, Stop on F6, no reprint key";
    EXPECT_EQ(page.start.text(), QStringLiteral("Старт (F5)"));
    EXPECT_EQ(qApp->styleSheet(), km::get_theme_qss(QStringLiteral("Светлая")));

    print(QStringLiteral("12"));
    EXPECT_EQ(manifests(*spooler, FIRST).size(), 1) << "nothing more on the old printer";
    const QList<QJsonObject> after = manifests(*spooler, SECOND);
    ASSERT_EQ(after.size(), 1);
    // Both jobs print two digits, "11" and "12", so the smaller text height comes from the label
    // going from 58x40 to 30x20 and not from a longer number.
    EXPECT_LT(main_text_height(after[0]), main_text_height(before[0]))
        << "the number fits the smaller label";
    const QString raw = km::test::todays_log();
    EXPECT_TRUE(raw.contains(QStringLiteral("В программе:    30x20 -> ")));

    // Listening was on: it comes back once, when the delay has run out.
    EXPECT_EQ(page.starts, 1);
    // The wait ends on the timer's own signal, which is also what triggers the restart. The count
    // goes from 1, the test's own start, to 2.
    QSignalSpy restarted(restart_timer(), &QTimer::timeout);
    ASSERT_TRUE(restarted.wait(static_cast<unsigned long>(km::test::scaled_ms(5000))));
    EXPECT_EQ(page.starts, 2);
    EXPECT_TRUE(probe().listening_on());
}

TEST_F(AcceptedSettings, UnchangedDialogStillMakesTheWorkerCloseItsPrinter)
{
    print(QStringLiteral("21"));
    ASSERT_EQ(spooler->open_handles(), 1) << "the worker keeps its printer between jobs";
    // Clearing the log here removes the first job's calls, so the `DeleteDC` and `OpenPrinter`
    // entries found below must be later ones.
    spooler->clear_call_log();

    run_dialog([](km::SettingsWindow &) {});
    // The worker closes its printer in its own thread, after the click has returned, so the handle
    // count is polled.
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return spooler->open_handles() == 0; }, km::test::scaled_ms(10000)));
    EXPECT_EQ(spooler->open_contexts(), 0);
    EXPECT_TRUE(spooler->call_log().contains(QStringLiteral("DeleteDC")));

    print(QStringLiteral("22"));
    EXPECT_TRUE(spooler->call_log().contains(QStringLiteral("OpenPrinter ") + FIRST))
        << "the next job opens the printer afresh";
    EXPECT_FALSE(restart_timer()->isActive()) << "listening was off";
    EXPECT_EQ(page.starts, 0);
}

// Opening the settings again before the delayed restart has run: listening stays off while
// the second dialog is open and comes back after it.
TEST_F(AcceptedSettings, ReopeningDuringTheDelayKeepsListeningOffUnderTheDialog)
{
    // The first dialog is accepted, so listening is off and a restart is pending when the second
    // one opens. Cancel must still bring listening back, although it was not running at that
    // moment: the pending restart counts as having been on. That gives starts 1 and 2.
    page.start_listening();
    run_dialog([](km::SettingsWindow &) {});
    ASSERT_TRUE(restart_timer()->isActive());

    bool listening_under_dialog = true;
    probe().set_settings_dialog([&](QWidget *) {
        // A restart left pending would fire while this dialog is open.
        listening_under_dialog = probe().listening_on() || restart_timer()->isActive();
        return int(QDialog::Rejected);
    });
    control<QPushButton>(*window, "settings_button")->click();
    EXPECT_FALSE(listening_under_dialog);
    EXPECT_TRUE(probe().listening_on()) << "Cancel brings it back at once";
    EXPECT_EQ(page.starts, 2);
    EXPECT_FALSE(restart_timer()->isActive());
}

// A reminder set in the dialog fires at the manager's next check, without a restart.
TEST_F(AcceptedSettings, SavedReminderFiresAtTheNextCheck)
{
    // The clock stands 30 seconds into the reminder's minute, so the test also covers a check that
    // does not fall exactly on 9:00:00.
    km::test::FakeClock clock(QDateTime(QDate(2026, 12, 21), QTime(9, 0, 30))); // a Monday
    clock.install();
    run_dialog([](km::SettingsWindow &d) {
        const km::ReminderControls &first = reminder_controls(d, 1);
        first.enable->setChecked(true);
        first.time->setTime(QTime(9, 0));
        // The days are cleared first so that the result does not depend on their defaults. Index 0
        // is Monday, which is stored as "1".
        for (QCheckBox *day : first.days) {
            day->setChecked(false);
        }
        first.days.at(0)->setChecked(true);
        first.text->setText(QStringLiteral("Включить вывеску"));
    });
    ASSERT_EQ(stored_setting(QStringLiteral("reminder_1_days")).toString(), QStringLiteral("1"));

    // Two checks within the same minute must open one dialog. The dialogs are counted as children
    // of the window.
    control<km::ReminderManager>(*window, "reminder_manager")->check_reminders();
    control<km::ReminderManager>(*window, "reminder_manager")->check_reminders();
    const QList<km::ReminderDialog *> shown = window->findChildren<km::ReminderDialog *>();
    ASSERT_EQ(shown.size(), 1) << "once in the minute";
    EXPECT_EQ(control<QLabel>(*shown.first(), "msg_label")->text(),
              QStringLiteral("Включить вывеску"));

    // The time of day matches again, so the weekday alone keeps the reminder quiet. The count
    // stays 1 because Monday's dialog is still a child of the window.
    clock.set(QDateTime(QDate(2026, 12, 22), QTime(9, 0, 10))); // Tuesday: not a set day
    control<km::ReminderManager>(*window, "reminder_manager")->check_reminders();
    EXPECT_EQ(window->findChildren<km::ReminderDialog *>().size(), 1);
}

} // namespace
