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

namespace test {
class CellDisplayProbe;
}

class BaseCellDisplay : public QFrame
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(BaseCellDisplay)

public:
    // The labels and timers carry their members' names without the trailing underscore
    // ("title", "number", "idle_timer", "timeout_timer", "reset_timer"); the buttons are
    // "startButton", "stopButton" and "reprintButton".
    explicit BaseCellDisplay(QWidget *parent = nullptr, QLabel *counter_label = nullptr);
    // Stops the threads of the last start and waits for them.
    ~BaseCellDisplay() override;

    // Where numbers go to be printed; not owned, may stay null (nothing is printed).
    void set_print_queue(JobSink *queue) { print_queue_ = queue; }

    // Stops everything that listens and restores the controls; with `show_message`, beeps and
    // shows the self-closing alert.
    void stop_listening(bool show_message = true);

    // What the window framework drives and relabels.
    QPushButton *start_button() const { return start_button_; }
    QPushButton *stop_button() const { return stop_button_; }
    QPushButton *reprint_button() const { return reprint_button_; }

    // Whether a thread of the last start still runs (after a stop, until it has ended).
    bool intake_threads_running() const;
    // The numbers the intake thread of the last start received and did not hand over.
    int numbers_not_taken() const;

protected:
    void on_idle_timeout();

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

    // Sets a label text after `ms`, unless listening stops first.
    void reset_later(int ms, QLabel *label, const QString &text);
    // Calls `action` after `ms`, unless listening stops first.
    void later_unless_stopped(int ms, const std::function<void()> &action);
    // Makes `thread` the display's intake thread; the previous one is deleted once its thread
    // has finished.
    void replace_web_server(WebServerThread *thread);
    // Makes `hook` the display's keyboard hook (the previous one has been stopped); returns it.
    GlobalKeyboardHook *replace_keyboard_hook(std::unique_ptr<GlobalKeyboardHook> hook);
    // The number a reprint prints again, with its barcode.
    void remember_number(const QString &number, const std::optional<QString> &barcode);

    QLabel *title_label() const { return title_; }
    QLabel *number_label() const { return number_; }
    QTimer *idle_timer() const { return idle_timer_; }
    JobSink *print_queue() const { return print_queue_; }

    // Not owned; no display of this program sets one.
    void set_scanner_worker(ScannerWorker *worker) { scanner_worker_ = worker; }

private:
    friend class test::CellDisplayProbe;

    void init_base_ui();

    void arm_reset_timer();
    void run_due_resets();

    QLabel *counter_label_ = nullptr;
    JobSink *print_queue_ = nullptr;
    // The intake threads of the latest start, kept after a stop until the next start.
    std::unique_ptr<GlobalKeyboardHook> keyboard_hook_thread_;
    // Owned by the display as a Qt child, so it outlives its thread (see replace_web_server).
    QPointer<WebServerThread> web_server_thread_;
    ScannerWorker *scanner_worker_ = nullptr;

    std::optional<QString> last_successful_number_;
    QString last_scanned_code_;
    std::optional<QString> last_decoded_barcode_;

    QTimer *idle_timer_ = nullptr;
    QTimer *timeout_timer_ = nullptr;

    QLabel *title_ = nullptr;
    QLabel *number_ = nullptr;
    QPushButton *start_button_ = nullptr;
    QPushButton *stop_button_ = nullptr;
    QPushButton *reprint_button_ = nullptr;

    // The pending display resets by the time they are due (ms of reset_clock_); every stop
    // drops them.
    std::multimap<qint64, std::function<void()>> pending_;
    QElapsedTimer reset_clock_;
    QTimer *reset_timer_ = nullptr;
};

} // namespace km
