#pragma once

// The cell display: the widget of the browser print mode. It shows the state of listening and
// the last cell number in large type, carries the Start, Stop and Last buttons and lays out
// the main window's printed-labels counter beneath them.
//
// Listening has no flag of its own: it is on while the Stop button is enabled and the Start
// button disabled. Everything here runs on the GUI thread; the intake threads reach it only
// through queued signals.

#include "intake/global_keyboard_hook.h"
#include "intake/web_server_thread.h"
#include "print_jobs/job_sink.h"

#include <QElapsedTimer>
#include <QFrame>
#include <QPointer>
#include <QString>

#include <functional>
#include <map>
#include <memory>
#include <optional>

class QLabel;
class QPushButton;
class QTimer;

namespace km {

// A search that turns a scanned item code into a cell number, for a display that takes its
// numbers from the scanner. No display of this program has one, but the base display's scanner
// mode and the window's close call it when a display sets one, so the interface stays.
class ScannerWorker
{
public:
    virtual ~ScannerWorker();
    // Ends the search in progress.
    virtual void stop_scan_session() = 0;
    // Ends the worker for good (the main window's close).
    virtual void stop() = 0;
};

// Gives a label the fixed height int(font_px * ratio) + 12, Preferred horizontally.
void fix_label_height(QLabel *label, int font_px, double ratio);

class BaseCellDisplay : public QFrame
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(BaseCellDisplay)

public:
    explicit BaseCellDisplay(QWidget *parent = nullptr, QLabel *counter_label = nullptr);
    // Stops the threads of the last start and waits for them.
    ~BaseCellDisplay() override;

    void on_idle_timeout();
    // Stops everything that listens and restores the controls; with `show_message`, beeps and
    // shows the self-closing alert.
    void stop_listening(bool show_message = true);

    // Scanner mode.
    void on_worker_timeout();
    void on_cell_detected(const QString &number);

    // A status label read by the scanner: its setting decides whether it is printed.
    void handle_special_scan_instantly(const QString &status_text, const QString &setting_key);

    void on_invalid_code_scanned(const QString &scanned_code);
    void reset_ui_after_error();
    void on_scan_timeout();

    void reprint_last_number();
    // Logs the message and shows it in a modal warning box.
    void show_error(const QString &error_message);
    // True when a printer is chosen in the settings; otherwise tells the user and is false.
    bool check_printer();

    QWidget *parent_window = nullptr;
    QLabel *counter_label = nullptr;
    // Assigned by the main window right after construction; not owned.
    JobSink *print_queue = nullptr;
    // The intake threads of the latest start, kept after a stop until the next start.
    std::unique_ptr<GlobalKeyboardHook> keyboard_hook_thread;
    // Owned by the display as a Qt child, so it outlives its thread (see replace_web_server).
    QPointer<WebServerThread> web_server_thread;
    // Not owned; no display of this program sets it.
    ScannerWorker *scanner_worker = nullptr;

    std::optional<QString> last_successful_number;
    QString last_scanned_code;
    std::optional<QString> last_decoded_barcode;

    QTimer *idle_timer = nullptr;
    QTimer *timeout_timer = nullptr;

    QLabel *title = nullptr;
    QLabel *number = nullptr;
    QPushButton *start_button = nullptr;
    QPushButton *stop_button = nullptr;
    QPushButton *reprint_button = nullptr;

protected:
    // Sets a label text after `ms`, unless listening stops first.
    void reset_later(int ms, QLabel *label, const QString &text);
    // Calls `action` after `ms`, unless listening stops first.
    void later_unless_stopped(int ms, const std::function<void()> &action);
    // Makes `thread` the display's intake thread; the previous one is deleted once its thread
    // has finished.
    void replace_web_server(WebServerThread *thread);

private:
    void init_base_ui();

    void arm_reset_timer();
    void run_due_resets();

    // The pending display resets by the time they are due (ms of reset_clock_); every stop
    // drops them.
    std::multimap<qint64, std::function<void()>> pending_;
    QElapsedTimer reset_clock_;
    QTimer *reset_timer_ = nullptr;
};

} // namespace km
