#pragma once

// The main window of this edition: it owns the print queue and the print worker, composes the
// cell display and the manual page on a stacked widget, the news banner and the bottom
// buttons, and runs the settings cycle (stop listening, edit, apply, restart).
// GUI thread only.

#include "shell/base_main_window.h"

#include <QDialog>

#include <functional>
#include <memory>

class QTimer;

namespace km {

class CellNumberDisplay;
class PrintQueue;
class PrinterThread;
class Updater;

namespace test {
class MainWindowProbe;
}

class MainWindow final : public BaseMainWindow
{
    Q_OBJECT
public:
    static constexpr int LISTENING_RESTART_DELAY_MS = 500;
    static constexpr int UPDATE_CHECK_DELAY_MS = 2000;

    MainWindow();
    ~MainWindow() override;

private:
    // The tests' access to the seams below (tests/shell/main_window_probe.h); the widgets they
    // find by their object names, as a person finds a control by its name.
    friend class test::MainWindowProbe;

    void init_ui();
    void setup_signals();
    void show_error_report() override;
    // `at_start`: the construction's run, which also switches debug mode off.
    void load_settings(bool at_start = false);
    void show_settings() override;

    // Whether listening is on: the Stop button is enabled exactly then.
    bool listening_on() const;
    // The settings cycle's delayed restart: starts listening unless it is on already.
    void restart_listening_if_off();

    // Single-shot, LISTENING_RESTART_DELAY_MS; runs restart_listening_if_off. Object name
    // "listening_restart_timer".
    QTimer *listening_restart_timer_ = nullptr;

    // Runs the settings dialog modally and returns its result; tests replace it.
    std::function<int(QWidget *parent)> run_settings_dialog_;

    CellNumberDisplay *cell_number_display_ = nullptr;
    std::unique_ptr<PrintQueue> print_queue_;
    std::unique_ptr<PrinterThread> printer_thread_;
    std::unique_ptr<Updater> updater_;
    std::unique_ptr<ListeningPage> page_adapter_;
    std::unique_ptr<JobQueue> queue_adapter_;
    std::unique_ptr<PrintWorker> worker_adapter_;
};

} // namespace km
