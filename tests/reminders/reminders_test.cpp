/*
 * Tests when stored reminders open a window, by running a ReminderManager under a fake clock
 * against a settings file the tests write. A typical test stores slots, sets the clock, calls
 * check_reminders() and reads the label texts of the dialogs found under the fixture's window.
 * That window belongs to the fixture, not to a manager, so dialogs add up across managers until
 * something deletes them. The file also persists between store() calls within a test, while the
 * memory of what has fired lives in each manager.
 */
#include "shell/reminders.h"

#include "settings/settings_window.h"

#include "foundation/app_paths.h"
#include "foundation/clock.h"
#include "schema/settings_schema.h"
#include "tests/support/settings_controls.h"
#include "tests/support/test_env.h"
#include "tests/support/test_time.h"

#include <QCheckBox>
#include <QCoreApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTimeEdit>
#include <QDir>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QSettings>
#include <QTest>
#include <QTimer>
#include <QWidget>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace {

using km::test::control;
using km::test::reminder_controls;

namespace s = km::settings;
using namespace std::chrono_literals;

using km::test::str;

// 2026-12-21 is a Monday.
QDateTime at(int day_of_december, const char *hh_mm_ss)
{
    // Give two digits to each part: a text that does not parse makes an invalid time, which
    // QDateTime turns into midnight of that day without complaint.
    return QDateTime(QDate(2026, 12, day_of_december),
                     QTime::fromString(QString::fromLatin1(hh_mm_ss), QStringLiteral("HH:mm:ss")));
}

// One reminder as raw settings values, so that a test can also store times and day lists that are
// badly formed.
struct Slot
{
    // The number inside the settings keys: slot 1 is read from reminder_1_enabled, reminder_1_time
    // and so on.
    int slot;
    bool enabled;
    const char *time; // UTF-8, like the texts below
    // Day numbers separated by commas, from 1 for Monday to 7 for Sunday.
    const char *days;
    const char *text;
};

class Reminders : public ::testing::Test
{
protected:
    // Installed before the test body runs, so every manager made there already sees the fake time.
    void SetUp() override { clock.install(); }

    // Timers far away, so only the test's own calls check.
    std::unique_ptr<km::ReminderManager> manager(km::ReminderTiming timing = {1h, 1h})
    {
        // The window is the manager's parent, yet the unique_ptr owns it. This works because the
        // pointer goes first, at the end of the test body, and a QObject leaves its parent when
        // destroyed. The timing is the repeating interval, then the delay of the first check.
        return std::make_unique<km::ReminderManager>(&window, km::get_app_path, timing);
    }

    // Writes only the slots given; others already in the file keep their values and can still
    // fire.
    static void store(const std::vector<Slot> &reminder_slots)
    {
        const std::unique_ptr<QSettings> st = km::open_settings();
        for (const Slot &r : reminder_slots) {
            st->setValue(s::reminder_key(r.slot, "enabled"), r.enabled);
            st->setValue(s::reminder_key(r.slot, "time"), QString::fromUtf8(r.time));
            st->setValue(s::reminder_key(r.slot, "days"), QString::fromUtf8(r.days));
            st->setValue(s::reminder_key(r.slot, "text"), QString::fromUtf8(r.text));
        }
        // Puts the values in the file before the next check opens it.
        st->sync();
    }

    // Counts dialogs by existence, not visibility, so a closed one is listed until it is deleted.
    QStringList shown() const
    {
        QStringList texts;
        for (const km::ReminderDialog *dialog : window.findChildren<km::ReminderDialog *>()) {
            texts.append(control<QLabel>(*dialog, "msg_label")->text());
        }
        return texts;
    }

    // Joins every daily log in name order, so a test need not know which date named the file.
    static QString log_text()
    {
        QString all;
        const QStringList logs =
            QDir(km::test::data_folder())
                .entryList({QStringLiteral("log_*.log")}, QDir::Files, QDir::Name);
        for (const QString &name : logs) {
            all += km::test::read_text(km::test::data_file(name));
        }
        return all;
    }

    // Monday 09:00 is the time for tests that never set the clock. Declared before the window, it
    // is also destroyed after the window and its dialogs.
    km::test::FakeClock clock{at(21, "09:00:00")};
    QWidget window;
};

TEST_F(Reminders, FiresOnlyInItsMinuteOnItsDays)
{
    struct Case
    {
        const char *what;
        Slot reminder;
        QDateTime now;
        bool fires;
    };
    const char *weekdays = "1,2,3,4,5";
    // The time must match as text: at 09:00 neither "9:00" nor "09:00:00" fires. Days match by
    // piece: "1, 2" splits into "1" and " 2", so it fires on Monday the 21st but not on Tuesday
    // the 22nd.
    const std::vector<Case> cases = {
        {"start of the minute", {1, true, "09:00", weekdays, "A"}, at(21, "09:00:00"), true},
        {"end of the minute", {1, true, "09:00", weekdays, "A"}, at(21, "09:00:59"), true},
        {"a second early", {1, true, "09:00", weekdays, "A"}, at(21, "08:59:59"), false},
        {"a minute late", {1, true, "09:00", weekdays, "A"}, at(21, "09:01:00"), false},
        {"saturday", {1, true, "09:00", weekdays, "A"}, at(26, "09:00:00"), false},
        {"switched off", {2, false, "09:00", weekdays, "A"}, at(21, "09:00:00"), false},
        {"no days", {3, true, "09:00", "", "A"}, at(21, "09:00:00"), false},
        {"blank before a day", {1, true, "09:00", "1, 2", "A"}, at(22, "09:00:00"), false},
        {"first piece", {1, true, "09:00", "1, 2", "A"}, at(21, "09:00:00"), true},
        {"one-digit hour", {1, true, "9:00", weekdays, "A"}, at(21, "09:00:00"), false},
        {"with seconds", {1, true, "09:00:00", weekdays, "A"}, at(21, "09:00:00"), false},
        {"sunday midnight", {2, true, "00:00", "7", "A"}, at(27, "00:00:30"), true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Without this an earlier slot would stay in the file: the saturday case leaves slot 1 due
        // on Mondays at 09:00, and it would fire in the switched off case, which only rewrites
        // slot 2.
        QFile::remove(km::test::data_file(QStringLiteral("settings.ini")));
        store({c.reminder});
        clock.set(c.now);
        // A fresh manager for each case, since one that fired slot 1 for the first case would stay
        // silent for the second, on the same date.
        const auto reminders = manager();
        reminders->check_reminders();
        EXPECT_EQ(shown().size(), c.fires ? 1 : 0);
        // Deleted at once, so that the next case counts from zero.
        qDeleteAll(window.findChildren<km::ReminderDialog *>());
    }
}

// A file edited by hand, with commas and no quotes: the store hands the texts back as lists,
// read by the schema's one rule ("1, 2, 3": the first piece is Monday's).
TEST_F(Reminders, HandEditedTextsWithCommasAreReadAsText)
{
    // The file is opened directly below, which fails if its folder does not exist yet.
    QDir().mkpath(km::test::data_folder());
    QFile ini(km::test::data_file(QStringLiteral("settings.ini")));
    ASSERT_TRUE(ini.open(QIODevice::WriteOnly | QIODevice::Truncate));
    // Written raw because QSettings would quote a value with a comma when saving it, and then no
    // list would come back.
    ini.write("[General]\nreminder_1_enabled=true\nreminder_1_time=09:00\n"
              "reminder_1_days=1,2,3\nreminder_1_text=Проверить кассу, сдать смену\n");
    ini.close();
    const auto reminders = manager();
    reminders->check_reminders();
    EXPECT_EQ(shown(), QStringList{QStringLiteral("Проверить кассу, сдать смену")});
}

TEST_F(Reminders, OncePerDayPerReminder)
{
    store({{1, true, "09:00", "1,2,3,4,5,6,7", "Включить вывеску"}});
    const auto reminders = manager();
    reminders->check_reminders();
    clock.set(at(21, "09:00:40")); // the start-up check and a tick in one minute
    reminders->check_reminders();
    EXPECT_EQ(shown(), QStringList({str("Включить вывеску")}));

    // A new time saved the same day does not fire again: the memory is per reminder and date.
    store({{1, true, "09:05", "1,2,3,4,5,6,7", "Включить вывеску"}});
    clock.set(at(21, "09:05:00"));
    reminders->check_reminders();
    EXPECT_EQ(shown().size(), 1);

    // A new date clears the way for the same slot, and 09:05:10 lies within the newly saved
    // minute.
    clock.set(at(22, "09:05:10"));
    reminders->check_reminders();
    EXPECT_EQ(shown().size(), 2);

    // Another run forgets: the same minute fires again at its first check.
    const auto restarted = manager();
    restarted->check_reminders();
    EXPECT_EQ(shown().size(), 3);
}

// One manager crosses three midnights: Monday and Tuesday are listed and fire, Wednesday the 23rd
// is not, hence two windows.
TEST_F(Reminders, MidnightFiresEveryListedDay)
{
    store({{2, true, "00:00", "1,2", "Касса"}});
    const auto reminders = manager();
    clock.set(at(21, "00:00:05"));
    reminders->check_reminders();
    clock.set(at(22, "00:00:05"));
    reminders->check_reminders();
    clock.set(at(23, "00:00:05"));
    reminders->check_reminders();
    EXPECT_EQ(shown().size(), 2);
}

// Slot 3 shows that an empty text still fires. The order is taken from the log, since the windows
// are only checked for presence.
TEST_F(Reminders, SeveralDueFireInSlotOrderAndAreLogged)
{
    store({{1, true, "09:00", "1", "Первое"},
           {2, true, "09:00", "2", "Не сегодня"},
           {3, true, "09:00", "1", ""}});
    const auto reminders = manager();
    reminders->check_reminders();
    const QStringList texts = shown();
    ASSERT_EQ(texts.size(), 2);
    EXPECT_TRUE(texts.contains(str("Первое")));
    EXPECT_TRUE(texts.contains(QString()));
    const QStringList lines = log_text().split(QStringLiteral("\r\n"));
    // indexOf compares whole lines, so the search for the empty text below cannot match this
    // longer line.
    const qsizetype first = lines.indexOf(str("[09:00:00.000] Сработало напоминание: Первое"));
    const qsizetype third = lines.indexOf(str("[09:00:00.000] Сработало напоминание: "));
    EXPECT_GE(first, 0) << log_text().toStdString();
    // With first at 0 or more, this also proves that the third line was found, as a missing one
    // gives -1.
    EXPECT_GT(third, first);
    EXPECT_FALSE(log_text().contains(str("Не сегодня")));
}

TEST_F(Reminders, ReadsTheFileAfreshAtEveryCheck)
{
    const auto reminders = manager();
    reminders->check_reminders(); // no file: every reminder is off
    store({{1, true, "09:00", "1", "Новое"}});
    reminders->check_reminders();
    EXPECT_EQ(shown(), QStringList({str("Новое")}));
}

TEST_F(Reminders, ReminderSavedInTheDialogFiresAtItsNextCheck)
{
    // Made before the dialog saves anything, so the reminder can only come from a later read of
    // the file.
    const auto reminders = manager();
    {
        km::SettingsWindow dialog(nullptr, km::SettingsWindowHooks{});
        const km::ReminderControls &ui = reminder_controls(dialog, 2);
        ui.enable->setChecked(true);
        ui.time->setTime(QTime(9, 0));
        // Sets all seven boxes, so the result does not depend on their initial state. Box k stands
        // for day k + 1: box 6 is Sunday, day 7.
        for (int k = 0; k < 7; ++k) {
            ui.days.at(k)->setChecked(k == 0 || k == 6); // Monday and Sunday
        }
        ui.text->setText(str("Снять кассу, пересчитать"));
        dialog.accept();
        ASSERT_EQ(dialog.result(), QDialog::Accepted);
    }
    clock.set(at(22, "09:00:00")); // Tuesday
    reminders->check_reminders();
    EXPECT_TRUE(shown().isEmpty());
    clock.set(at(27, "09:00:10")); // Sunday
    reminders->check_reminders();
    EXPECT_EQ(shown(), QStringList({str("Снять кассу, пересчитать")}));
}

TEST_F(Reminders, TimersDriveTheChecks)
{
    {
        // Default timing: only the timer's set-up is looked at, without waiting a minute for it.
        const auto reminders = manager(km::ReminderTiming{});
        ASSERT_NE(reminders->timer(), nullptr);
        EXPECT_EQ(reminders->timer()->interval(), 60000);
        EXPECT_TRUE(reminders->timer()->isActive());
        EXPECT_FALSE(reminders->timer()->isSingleShot());
        EXPECT_EQ(reminders->parent(), &window);
    }
    store({{1, true, "09:00", "1", "A"}});
    {
        // The next tick is an hour away, so a window can only come from the first check.
        const auto first_check_only = manager({1h, 0ms});
        // qWaitFor runs the event loop, without which no timer would fire.
        EXPECT_TRUE(
            QTest::qWaitFor([this] { return shown().size() == 1; }, km::test::scaled_ms(5000)));
    }
    store({{2, true, "09:00", "1", "B"}});
    {
        const auto tick_only = manager({1ms, 1h});
        // Looks for B instead of counting, because slot 1 is still stored and this new manager
        // shows A again.
        EXPECT_TRUE(QTest::qWaitFor([this] { return shown().contains(QStringLiteral("B")); },
                                    km::test::scaled_ms(5000)));
    }
}

TEST_F(Reminders, WindowLooksAndClosesAsAReminder)
{
    km::ReminderManager reminders(&window, km::get_app_path, {1h, 1h});
    reminders.show_reminder(str("Проверить ленту"));
    const QList<km::ReminderDialog *> dialogs = window.findChildren<km::ReminderDialog *>();
    ASSERT_EQ(dialogs.size(), 1);
    // Turns null when the dialog is destroyed, which the last line relies on.
    QPointer<km::ReminderDialog> dialog = dialogs.first();
    EXPECT_TRUE(dialog->isVisible());
    EXPECT_TRUE(dialog->testAttribute(Qt::WA_DeleteOnClose));
    EXPECT_EQ(dialog->windowType(), Qt::Dialog);
    EXPECT_TRUE(dialog->windowFlags().testFlag(Qt::WindowStaysOnTopHint));
    EXPECT_TRUE(dialog->windowFlags().testFlag(Qt::WindowDoesNotAcceptFocus));
    EXPECT_EQ(dialog->windowTitle(), str("Напоминание"));
    // Equal minimum and maximum sizes mean that the user cannot resize the window.
    EXPECT_EQ(dialog->minimumSize(), QSize(350, 150));
    EXPECT_EQ(dialog->maximumSize(), QSize(350, 150));
    EXPECT_EQ(control<QLabel>(*dialog, "msg_label")->text(), str("Проверить ленту"));
    EXPECT_EQ(control<QLabel>(*dialog, "msg_label")->alignment(), Qt::AlignCenter);
    EXPECT_TRUE(control<QLabel>(*dialog, "msg_label")->wordWrap());
    EXPECT_EQ(control<QPushButton>(*dialog, "ok_btn")->text(), str("ОК, ПОНЯТНО"));
    EXPECT_EQ(control<QPushButton>(*dialog, "ok_btn")->focusPolicy(), Qt::NoFocus);
    EXPECT_EQ(control<QPushButton>(*dialog, "ok_btn")->height(), 45);
    EXPECT_TRUE(log_text().contains(str("Сработало напоминание: Проверить ленту")));

    control<QPushButton>(*dialog, "ok_btn")->click();
    EXPECT_EQ(dialog->result(), QDialog::Accepted);
    // Closing only posts the deletion, so the result could still be read above. No event loop runs
    // here, so the posted deletion is delivered by hand.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(dialog.isNull());
}

} // namespace
