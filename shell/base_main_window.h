#pragma once

// The window framework of the main window: print modes and manual jobs, the printed-labels
// counter, the tray icon with minimise and close handling, window placement and geometry
// memory, and the hotkey re-registration. The concrete window builds the widgets, hands them
// over with set_parts (each may stay null) and provides the two hooks.
// Everything runs on the GUI thread.

#include "foundation/app_paths.h"
#include "shell/seconds_clock.h"
#include "shell/window_parts.h"

#include <QMainWindow>
#include <QPushButton>
#include <QMessageBox>
#include <QRect>
#include <QSystemTrayIcon>

#include <functional>
#include <memory>
#include <optional>

class QLabel;
class QStackedWidget;
class QTimer;

namespace km {

class GlobalHotKey;
class ReminderManager;

// Makes the page area as tall as the page that is shown, not as the tallest page.
void fit_stack_to_current(QStackedWidget *stacked);

// The first placement's size on a screen with `available` geometry, for a window whose
// content wants `hint_height` with a banner of `banner_height` (0 when hidden).
QSize first_window_size(const QRect &available, int hint_height, int banner_height);

// A push button of the bottom row.
class CustomButton : public QPushButton
{
    Q_OBJECT
public:
    explicit CustomButton(const QString &text, QWidget *parent = nullptr);
};

// A checkable push button of the print-mode row.
class ToggleButton : public QPushButton
{
    Q_OBJECT
public:
    explicit ToggleButton(const QString &text, QWidget *parent = nullptr);
};

class BaseMainWindow : public QMainWindow
{
    Q_OBJECT
public:
    explicit BaseMainWindow(QWidget *parent = nullptr);
    ~BaseMainWindow() override;

    // The application hands over the hotkey filter once the window exists; the window
    // releases the keys in its close steps.
    void set_hotkey_filter(std::unique_ptr<GlobalHotKey> filter);
    GlobalHotKey *hotkey_filter() const { return hotkey_filter_.get(); }

    // The tray's exit and an end request: the close steps, then the event loop ends.
    void force_quit();
    // The close steps, once: stop listening, release the hotkeys, stop the print worker and
    // hide the tray icon. Serves the window's close, the tray's exit and the end of the
    // application; later calls do nothing.
    void shutdown();
    bool is_shut_down() const { return shut_down_; }

    // What the hotkeys read: the window's seconds clock, the time of the last completed
    // print (none before the first), the automatic-mode page (null when absent) and whether
    // automatic mode is chosen.
    double seconds_now() const { return seconds_clock_(); }
    std::optional<double> last_print_time() const { return last_print_time_; }
    ListeningPage *listening_page() const { return parts_.cell_display; }
    bool automatic_mode() const;

protected:
    // The collaborators the concrete window builds; each may stay null. Not owned.
    struct Parts
    {
        ListeningPage *cell_display = nullptr;
        QWidget *manual_display = nullptr;
        QStackedWidget *stacked_widget = nullptr;
        QPushButton *auto_print_button = nullptr;
        QPushButton *manual_print_button = nullptr;
        QPushButton *report_button = nullptr;
        QPushButton *settings_button = nullptr;
        QPushButton *reset_counter_button = nullptr;
        QLabel *counter_label = nullptr;
        JobQueue *print_queue = nullptr;
        PrintWorker *printer_daemon = nullptr;
        QWidget *banner = nullptr;
    };
    void set_parts(const Parts &parts) { parts_ = parts; }
    const Parts &parts() const { return parts_; }

    // Replaceable for tests: the clock of the last print time and the hotkeys, whether the
    // desktop has a system tray, and the two message boxes.
    using QuestionBox =
        std::function<QMessageBox::StandardButton(QWidget *, const QString &, const QString &)>;
    using WarningBox = std::function<void(QWidget *, const QString &, const QString &)>;
    void set_seconds_clock(SecondsClock clock) { seconds_clock_ = std::move(clock); }
    void set_tray_available(std::function<bool()> available)
    {
        tray_available_ = std::move(available);
    }
    void set_message_boxes(QuestionBox ask_question, WarningBox show_warning)
    {
        ask_question_ = std::move(ask_question);
        show_warning_ = std::move(show_warning);
    }

    void setup_window_position();
    // Settles the layout (a theme's bolder captions widen the window) and moves the window,
    // frame included, inside the available area of its screen.
    void keep_on_screen();
    void schedule_geometry_save();
    void save_window_geometry();
    void init_reminders(const PathFunc &get_path_func);
    void reregister_hotkeys();
    void show_error_global(const QString &msg);
    void confirm_reset_counter();
    void init_tray(const QString &icon_path);
    void on_tray_activated(QSystemTrayIcon::ActivationReason reason);
    bool check_close_to_tray(QCloseEvent *event);
    void on_manual_print(const QString &text, int copies, bool split_mode);
    void on_manual_print_range(int start_num, int end_num);
    void on_print_completed_global(int copies);
    void base_setup_signals();
    void reset_counter();
    void update_counter_display();
    // `clicked` is the mode button that was pressed.
    void toggle_print_mode(QPushButton *clicked);
    void update_button_texts();
    int label_counter() const { return label_counter_; }

    // Hooks of the concrete window.
    virtual void show_error_report() = 0;
    virtual void show_settings() = 0;

    void showEvent(QShowEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void moveEvent(QMoveEvent *event) override;
    void changeEvent(QEvent *event) override;
    void closeEvent(QCloseEvent *event) override;

private:
    // Whether a tray setting may act: set and a tray to come back from.
    bool tray_option(bool enabled) const;

    Parts parts_;
    std::unique_ptr<GlobalHotKey> hotkey_filter_;
    int label_counter_ = 0;
    std::optional<double> last_print_time_;

    // Made by the base's own operations; found by their object names ("tray_icon",
    // "geometry_timer", "reminder_manager").
    QSystemTrayIcon *tray_icon_ = nullptr;
    QTimer *geometry_timer_ = nullptr;
    ReminderManager *reminder_manager_ = nullptr;

    SecondsClock seconds_clock_ = monotonic_seconds;
    std::function<bool()> tray_available_ = [] { return QSystemTrayIcon::isSystemTrayAvailable(); };
    QuestionBox ask_question_;
    WarningBox show_warning_;

    // Whether the window was brought inside its screen after it first appeared.
    bool placed_on_screen_ = false;
    bool shut_down_ = false;
    bool quitting_ = false;
};

} // namespace km
