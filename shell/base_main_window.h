#pragma once

// The window framework of the main window: print modes and manual jobs, the printed-labels
// counter, the tray icon with minimise and close handling, window placement and geometry
// memory, and the hotkey re-registration. The concrete window builds the widgets, sets the
// collaborator members below (each may stay null) and provides the two hooks.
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

    void setup_window_position();
    void schedule_geometry_save();
    void save_window_geometry();
    void init_reminders(const PathFunc &get_path_func);
    void reregister_hotkeys();
    void show_error_global(const QString &msg);
    void confirm_reset_counter();
    void init_tray(const QString &icon_path);
    void on_tray_activated(QSystemTrayIcon::ActivationReason reason);
    void force_quit();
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

    // The close steps, once: stop listening, release the hotkeys, stop the print worker and
    // hide the tray icon. Serves the window's close, the tray's exit and the end of the
    // application; later calls do nothing.
    void shutdown();
    bool is_shut_down() const { return shut_down_; }

    // Hooks of the concrete window.
    virtual void show_error_report() = 0;
    virtual void show_settings() = 0;

    // Collaborators the concrete window supplies; null when absent. Not owned, except
    // hotkey_filter, which the application hands over.
    ListeningPage *cell_display = nullptr;
    QWidget *manual_display = nullptr;
    QStackedWidget *stacked_widget = nullptr;
    QPushButton *auto_print_button = nullptr;
    QPushButton *manual_print_button = nullptr;
    QPushButton *report_button = nullptr;
    QPushButton *settings_button = nullptr;
    QPushButton *reset_counter_button = nullptr;
    QLabel *counter_label = nullptr;
    JobQueue *shared_print_queue = nullptr;
    PrintWorker *printer_daemon = nullptr;
    std::unique_ptr<GlobalHotKey> hotkey_filter;
    QWidget *banner = nullptr;

    int label_counter = 0;
    // Monotonic time of the last completed print; none before the first.
    std::optional<double> last_print_time;

    // Made by the base's own operations.
    QSystemTrayIcon *tray_icon = nullptr;
    QTimer *geometry_timer = nullptr;
    ReminderManager *reminder_manager = nullptr;

    // Replaceable for tests: the clock of last_print_time and the hotkeys, whether the
    // desktop has a system tray, and the two message boxes.
    SecondsClock seconds_clock = monotonic_seconds;
    std::function<bool()> tray_available = [] { return QSystemTrayIcon::isSystemTrayAvailable(); };
    std::function<QMessageBox::StandardButton(QWidget *, const QString &, const QString &)>
        ask_question;
    std::function<void(QWidget *, const QString &, const QString &)> show_warning;

protected:
    void resizeEvent(QResizeEvent *event) override;
    void moveEvent(QMoveEvent *event) override;
    void changeEvent(QEvent *event) override;
    void closeEvent(QCloseEvent *event) override;

private:
    // Whether a tray setting may act: set and a tray to come back from.
    bool tray_option(bool enabled) const;

    bool shut_down_ = false;
    bool quitting_ = false;
};

} // namespace km
