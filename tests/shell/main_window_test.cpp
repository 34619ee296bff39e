/*
 * The tests here run the program's start-up, its window and its settings cycle against
 * substitutes, then read the results back from widgets, the day's log and the settings file.
 * `Startup` passes an instance checker, simulated hotkeys and a loop body to `start_program`, so a
 * test does its checks where the event loop would run. Two tests start a separate probe process
 * and judge it by its exit status, output and log. `SettingsCycle` swaps a fake page and queue
 * into a real window and replaces the settings dialog with a function that returns a result code.
 * The layout tests build a window directly and measure it once pending events are processed.
 */
#include "app/application.h"
#include "app/main_window.h"
#include "tests/shell/main_window_probe.h"
#include "tests/shell/shell_fakes.h"
#include "tests/support/test_time.h"
#include "tests/intake/intake_test_helpers.h"

#include "foundation/themes.h"
#include "intake/manual_input.h"

#include "banner/banner_widget.h"
#include "intake/cell_number_display.h"
#include "printing/printer_thread.h"
#include "shell/global_hotkey.h"

#include <QLabel>
#include <QLayout>
#include <QPushButton>
#include <QVBoxLayout>
#include <QLineEdit>
#include <QMessageBox>
#include <QProcess>
#include <QStackedWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

namespace {

using km::test::control;
using km::test::FakePage;
using km::test::FakeQueue;
using km::test::logged_messages;
using km::test::MainWindowProbe;
using km::test::stored_setting;
using km::test::write_setting;

// The start-up with a session of its own, simulated hotkeys and a loop body of the test's.
struct Startup
{
    // `loop` takes the place of the event loop: it receives the built window, and the first test
    // gets its 0 back as the program's exit code. A `loop` that needs real event handling has to
    // call `qApp->exec()` itself.
    int run(const std::function<int(km::MainWindow &)> &loop)
    {
        // A warning adds two entries to `warnings`, the title and then the text, so a single
        // warning makes a list of two.
        const km::StartupParts parts{
            checker, keys,
            [this](const QString &title, const QString &text) { warnings << title << text; }, loop};
        return km::start_program(*qApp, parts);
    }
    // This must stay above `checker`: members are initialised in declaration order, and the
    // checker's initialiser reads `session.path()`. A folder per instance also keeps separate
    // start-ups from meeting on the same mutex name.
    QTemporaryDir session;
    km::SingleInstanceChecker checker{QStringLiteral("KemriZUDMutex"), {}, session.path()};
    km::platform::SimulatedHotkeys keys;
    QStringList warnings;
};

// The window is checked from inside the loop body, while it still exists. The log, the stored
// settings and the released hotkeys are checked after `run` has returned, because they include
// what closing does.
TEST(Startup, LogOrderAndTheWindowAsShown)
{
    Startup s;
    const int code = s.run([&](km::MainWindow &w) {
        EXPECT_TRUE(w.isVisible());
        EXPECT_EQ(w.windowTitle(), QStringLiteral("Kemri_ZUD 3.6.0"));
        EXPECT_TRUE(control<QPushButton>(w, "auto_print_button")->isChecked());
        EXPECT_FALSE(control<QPushButton>(w, "manual_print_button")->isChecked());
        EXPECT_EQ(control<QStackedWidget>(w, "stacked_widget")->currentIndex(), 0);
        EXPECT_EQ(control<QLabel>(w, "counter_label")->text(), QStringLiteral("РАСПЕЧАТАНО: 0"));
        EXPECT_EQ(control<km::CellNumberDisplay>(w, "cell_number_display")->reprint_button->text(),
                  QStringLiteral("Последний (F10)"));
        EXPECT_TRUE(MainWindowProbe(w).printer_thread()->isRunning());
        EXPECT_FALSE(MainWindowProbe(w).listening_on()) << "listening never starts by itself";
        // The three registrations are F4, F6 and F10, the same keys the log line below lists.
        EXPECT_EQ(s.keys.registered().size(), 3U);
        return 0;
    });
    EXPECT_EQ(code, 0);
    // The whole list is compared, so an extra, missing or reordered message fails the test. The
    // brackets in the reset message are empty because no `app_version` was written before the run.
    // The last four entries come from closing, in the order in which the window shuts down.
    EXPECT_EQ(logged_messages(),
              (QStringList{QStringLiteral("=== ЗАПУСК ПРОГРАММЫ ==="),
                           QStringLiteral("Обнаружена старая версия настроек (). Выполняю сброс."),
                           QStringLiteral("=== РЕЖИМ ОТЛАДКИ ВЫКЛЮЧЕН ==="),
                           QStringLiteral("Принтер не выбран в настройках."),
                           QStringLiteral("Горячие клавиши зарегистрированы: ['F4', 'F6', 'F10']"),
                           QStringLiteral("=== ПРОГРАММА ЗАКРЫВАЕТСЯ ==="),
                           QStringLiteral("--- 1. ВХОД В stop_listening (Универсальный) ---"),
                           QStringLiteral("Освобождаю горячие клавиши..."),
                           QStringLiteral("Горячие клавиши освобождены.")}));
    // The stored settings version is separate from the one in the window title: 3.5.0 here against
    // 3.6.0 above. Other tests write this same value before they build a window.
    EXPECT_EQ(stored_setting(QStringLiteral("app_version")).toString(), QStringLiteral("3.5.0"));
    EXPECT_EQ(stored_setting(QStringLiteral("debug_mode")).toBool(), false);
    EXPECT_TRUE(s.keys.registered().empty()) << "the window's end released the keys";
}

// Constructing `first` is enough to hold the mutex; its `run` is not called. The second checker
// uses the same name and the same session folder, which is what makes the two collide.
TEST(Startup, SecondCopyIsRefusedWithExitCodeOne)
{
    Startup first;
    km::SingleInstanceChecker second_guard(QStringLiteral("KemriZUDMutex"), {},
                                           first.session.path());
    km::platform::SimulatedHotkeys keys;
    QStringList warnings;
    bool looped = false;
    const km::StartupParts parts{
        second_guard, keys,
        [&](const QString &title, const QString &text) { warnings << title << text; },
        [&](km::MainWindow &) {
            looped = true;
            return 0;
        }};
    // Exit code 1 reports the refusal. `looped` stays false, which shows that the loop body was
    // not reached.
    EXPECT_EQ(km::start_program(*qApp, parts), 1);
    EXPECT_FALSE(looped);
    EXPECT_EQ(warnings, (QStringList{QStringLiteral("Предупреждение"),
                                     QStringLiteral("Программа уже запущена!")}));
    // The refusal comes before the first start-up message, so the running copy's log gets no lines
    // from the second one.
    EXPECT_TRUE(logged_messages().isEmpty());
}

TEST(Startup, PrinterBlockWithItsDefaults)
{
    // With the current version stored first, the printer written next is not put at risk by the
    // reset for old settings. Label size, offsets and PVZ values are left unwritten so that their
    // defaults show up.
    write_setting(QStringLiteral("app_version"), QStringLiteral("3.5.0"));
    write_setting(QStringLiteral("printer"), QStringLiteral("Virtual Label Printer"));
    {
        // Building the window writes the block. The inner scope ends the window before the log is
        // read.
        km::MainWindow w;
    }
    const QStringList log = logged_messages();
    EXPECT_TRUE(log.contains(QStringLiteral("=== INIT INFO ===")));
    // The raw text is needed because `logged_messages()` drops lines without a time stamp. The
    // last check also spans a line break, which a list of single messages could not show.
    const QString raw = km::test::todays_log();
    EXPECT_TRUE(raw.contains(QStringLiteral("Label:     30x20 | Offset X: 0, Y: 0")));
    EXPECT_TRUE(raw.contains(QStringLiteral("PVZ ID:    N/A\r\nPVZ Name:  N/A")));
}

// A parentless message box closed while the window sits in the tray leaves the loop running.
TEST(Startup, ClosingAMessageBoxWhileInTheTrayDoesNotQuit)
{
    Startup s;
    bool still_running = false;
    const int code = s.run([&](km::MainWindow &w) {
        // With the main window hidden, the box is the last visible window. Qt by default ends the
        // application when the last visible window closes, and that is the case being tested.
        w.hide();
        auto *box = new QMessageBox(QMessageBox::Warning, QStringLiteral("Внимание"),
                                    QStringLiteral("Программа ОСТАНОВЛЕНА!"));
        // The box has no parent to delete it, so closing it must free it. Both timers below use
        // the box as their context, which means they are dropped if it is already gone.
        box->setAttribute(Qt::WA_DeleteOnClose);
        QTimer::singleShot(0, box, [box] { box->show(); });
        QTimer::singleShot(10, box, [box] { box->close(); });
        // This fires well after the box closes at 10 ms. If that close had ended the loop, the
        // callback would not run and `still_running` would stay false. `force_quit` then ends the
        // loop on purpose.
        QTimer::singleShot(200, &w, [&] {
            still_running = true;
            w.force_quit();
        });
        return qApp->exec();
    });
    EXPECT_TRUE(still_running);
    EXPECT_EQ(code, 0);
    EXPECT_FALSE(s.keys.registered().size() != 0) << "the tray's exit released the keys";
}

// Starts the application probe (the program's application object in a process of its own,
// on the offscreen platform and a session of its own) with `arguments`.
void start_application_probe(QProcess &probe,
                             const QTemporaryDir &session,
                             const QStringList &arguments)
{
    // The child starts from the test's own environment with two entries set on top. `start` does
    // not wait, so the caller must call `waitForFinished`. The caller must also keep `session`
    // alive until then, because the folder is removed with the object.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("KM_PROBE_SESSION"), session.path());
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    probe.setProcessEnvironment(env);
    // `APPLICATION_PROBE` has to be defined as a string literal at build time, since
    // `QStringLiteral` accepts nothing else.
    probe.start(QStringLiteral(APPLICATION_PROBE), arguments);
}

// Run without arguments, the probe raises an exception in an event handler. A normal exit with
// code 0 shows that the loop went on to its own end, and the log shows that the exception was
// recorded.
TEST(Application, AnExceptionEscapingAnEventHandlerIsLoggedAndTheLoopGoesOn)
{
    QTemporaryDir session;
    QProcess probe;
    start_application_probe(probe, session, {});
    // This is an ASSERT because the exit status and code mean nothing while the process is still
    // running.
    ASSERT_TRUE(probe.waitForFinished(km::test::scaled_ms(20000)));
    EXPECT_EQ(probe.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(probe.exitCode(), 0) << probe.readAll().toStdString();
    // The test process logs nothing itself; these lines were written by the probe into the same
    // data folder.
    const QStringList log = logged_messages();
    EXPECT_TRUE(log.contains(QStringLiteral("!!! UNHANDLED EXCEPTION !!!")))
        << log.join(QLatin1Char('\n')).toStdString();
    const QString raw = km::test::todays_log();
    EXPECT_TRUE(raw.contains(QStringLiteral("сбой в обработчике события")));
}

TEST(Application, QtsOwnButtonsSpeakRussian)
{
    QTemporaryDir session;
    QProcess probe;
    start_application_probe(probe, session, {QStringLiteral("--buttons")});
    ASSERT_TRUE(probe.waitForFinished(km::test::scaled_ms(20000)));
    // The probe prints its button texts as UTF-8, one to a line. The `&` in the expected texts
    // below marks the keyboard mnemonic and is part of the string.
    const QStringList texts = QString::fromUtf8(probe.readAllStandardOutput())
                                  .split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    EXPECT_TRUE(texts.contains(QStringLiteral("Отмена")))
        << texts.join(QLatin1Char('|')).toStdString();
    EXPECT_TRUE(texts.contains(QStringLiteral("&Да")));
    EXPECT_TRUE(texts.contains(QStringLiteral("&Нет")));
}

// The settings cycle around a page and a queue of the test's.
struct SettingsCycle : testing::Test
{
    // `replace_parts` puts the fakes in and hands back the real page, which must be kept for
    // `TearDown`.
    void SetUp() override
    {
        window = std::make_unique<km::MainWindow>();
        real_page = probe().replace_parts(&page, &queue);
    }
    void TearDown() override
    {
        // The real page goes back before the window is destroyed, so the window shuts down with
        // its own page in place. The fakes are fixture members and outlive it.
        probe().replace_parts(real_page);
        window.reset();
    }
    MainWindowProbe probe() { return MainWindowProbe(*window); }
    QTimer *restart_timer() { return control<QTimer>(*window, "listening_restart_timer"); }
    std::unique_ptr<km::MainWindow> window;
    km::ListeningPage *real_page = nullptr;
    FakePage page;
    FakeQueue queue;
};

// The dialog function runs in the middle of `show_settings`, so it can see that listening is
// already off. Accepting then reloads the queue once, updates the button text to the new key and
// arms a 500 ms timer in place of an immediate start.
TEST_F(SettingsCycle, AcceptedRestartsListeningLaterAndOnlyWhenOff)
{
    page.start_listening();
    bool listening_during_dialog = true;
    // The function stands in for running the dialog: it makes the user's change by writing the
    // setting, then returns the result code that `show_settings` acts on.
    probe().set_settings_dialog([&](QWidget *) {
        listening_during_dialog = probe().listening_on();
        write_setting(QStringLiteral("start_key"), QStringLiteral("F5"));
        return int(QDialog::Accepted);
    });
    probe().show_settings();
    EXPECT_FALSE(listening_during_dialog);
    EXPECT_EQ(page.stops, std::vector<bool>{false}) << "stopped without the alert";
    EXPECT_EQ(queue.reloads, 1);
    EXPECT_EQ(page.start.text(), QStringLiteral("Старт (F5)"));
    ASSERT_TRUE(restart_timer()->isActive());
    EXPECT_EQ(restart_timer()->interval(), 500);
    EXPECT_EQ(page.starts, 1) << "not at once";

    // The timer is stopped and its work called by hand, so the test does not wait. `starts` goes
    // from 1 to 2 through the explicit start, and the restart leaves it at 2 because listening is
    // already on.
    restart_timer()->stop();
    page.start_listening(); // the Start hotkey meanwhile
    probe().restart_listening_if_off();
    EXPECT_EQ(page.starts, 2) << "no second start while on";
    const QStringList log = logged_messages();
    EXPECT_TRUE(log.contains(QStringLiteral("Настройки сохранены. Применяем изменения...")));
}

// Two rounds with Cancel. The idle round changes nothing. In the second, the explicit start makes
// `starts` 1 and the immediate restart makes it 2, without the timer. The closing message is
// logged in both rounds, hence the count of 2.
TEST_F(SettingsCycle, RejectedRestartsAtOnceAndIdleStaysIdle)
{
    probe().set_settings_dialog([](QWidget *) { return int(QDialog::Rejected); });
    probe().show_settings();
    EXPECT_EQ(page.starts, 0) << "not listening before: nothing starts";
    EXPECT_TRUE(page.stops.empty());

    page.start_listening();
    probe().show_settings();
    EXPECT_EQ(page.starts, 2);
    EXPECT_FALSE(restart_timer()->isActive());
    EXPECT_EQ(queue.reloads, 0);
    EXPECT_EQ(logged_messages().count(QStringLiteral("Окно настроек закрыто без сохранения.")), 2);
}

TEST_F(SettingsCycle, ManualModeShowsTheManualPageAndRangesReachTheQueue)
{
    control<QPushButton>(*window, "manual_print_button")->click();
    EXPECT_EQ(control<QStackedWidget>(*window, "stacked_widget")->currentWidget(),
              control<QWidget>(*window, "manual_input"));
    // Both ends of the range are included: 7, 8, 9 and 10 make four jobs.
    probe().on_manual_print_range(7, 10);
    EXPECT_EQ(queue.jobs.size(), 4U);
}

TEST(MainWindowLayout, ALongBrowserNumberDoesNotWidenTheWindow)
{
    km::MainWindow window;
    // Below the start number: shown, not printed.
    write_setting(QStringLiteral("start_print_number"), 2);
    window.show();
    // Events are processed so that the layout has settled before the reference width is taken.
    QCoreApplication::processEvents();
    const int width = window.width();

    control<km::CellNumberDisplay>(window, "cell_number_display")
        ->on_browser_number_received(QStringLiteral("1-") + QString(80, QChar(0x0416)),
                                     QStringLiteral(" "));
    QCoreApplication::processEvents();
    // Activating the layout forces a pending recalculation, so a wider label would show in the
    // width compared below.
    window.layout()->activate();
    EXPECT_TRUE(logged_messages().last().contains(QStringLiteral("ПРОПУЩЕН")));
    // Just the beginning is compared, which leaves open how the rest of a long number is
    // displayed.
    EXPECT_TRUE(control<km::CellNumberDisplay>(window, "cell_number_display")
                    ->number->text()
                    .startsWith(QStringLiteral("1-")));
    EXPECT_EQ(window.width(), width);
    EXPECT_LE(window.minimumSizeHint().width(), width);
}

// The manual page at the window's own size, in the default (dark) theme: its placeholder
// shows whole (it was cut to "Для переноса строки испо…").
TEST(MainWindowLayout, ManualPagePlaceholderShowsWholeAtTheWindowsSize)
{
    // The theme is applied before the window is built because the style sheet affects fonts and
    // padding, and so how much of the placeholder fits.
    km::apply_app_theme(*qApp);
    km::MainWindow window;
    window.show();
    control<QPushButton>(window, "manual_print_button")->click();
    QCoreApplication::processEvents();
    ASSERT_EQ(control<QStackedWidget>(window, "stacked_widget")->currentWidget(),
              control<QWidget>(window, "manual_input"));
    const auto *page =
        qobject_cast<km::SharedManualInput *>(control<QWidget>(window, "manual_input"));
    ASSERT_NE(page, nullptr);
    const QLineEdit &field = *control<QLineEdit>(*page, "input_field");
    EXPECT_TRUE(km::test::placeholder_shown_whole(field))
        << "window " << window.width() << " wide, field " << field.width();
    // The style sheet belongs to the application object, which later tests in the same process
    // share.
    qApp->setStyleSheet(QString());
}

TEST(MainWindowLayout, BannerStretchesBetweenThePagesAndTheBottomRowHiddenUntilLoaded)
{
    km::MainWindow window;
    auto *banner = qobject_cast<km::BannerWidget *>(control<QWidget>(window, "banner"));
    ASSERT_NE(banner, nullptr);
    // `isHidden` is used because the window is not shown here, so `isVisible` would be false for a
    // banner that nobody had hidden. For a child widget, `isHidden` is true when it was hidden
    // explicitly.
    EXPECT_TRUE(banner->isHidden());
    EXPECT_EQ(banner->minimumHeight(), 70);
    EXPECT_EQ(banner->cache_dir(), km::get_app_path(QStringLiteral("banner_cache")));
    // The position is compared with that of the page stack, so rows added above both do not break
    // the test. The stretch of 1 is what lets the banner take spare height.
    const int at = control<QVBoxLayout>(window, "main_layout")->indexOf(banner);
    EXPECT_EQ(at, control<QVBoxLayout>(window, "main_layout")
                          ->indexOf(control<QStackedWidget>(window, "stacked_widget"))
                      + 1);
    EXPECT_EQ(control<QVBoxLayout>(window, "main_layout")->stretch(at), 1);
}

} // namespace
