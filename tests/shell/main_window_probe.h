#pragma once

// The tests' access to the main window's seams that are no controls: the parts the window
// framework drives (replaced by fakes), the settings dialog's runner, the settings cycle and
// the print worker. The window's widgets are found by their object names instead.

#include "app/main_window.h"

#include "printing/printer_thread.h"

#include <functional>
#include <utility>

namespace km::test {

class MainWindowProbe
{
public:
    explicit MainWindowProbe(MainWindow &window)
        : window_(window)
    {
    }

    // Puts `page` (and `queue`, unless null) in place of the window's own; returns the
    // window's page, to be put back before the window goes.
    ListeningPage *replace_parts(ListeningPage *page, JobQueue *queue = nullptr)
    {
        MainWindow::Parts parts = window_.parts();
        ListeningPage *previous = parts.cell_display;
        parts.cell_display = page;
        if (queue != nullptr) {
            parts.print_queue = queue;
        }
        window_.set_parts(parts);
        return previous;
    }
    void set_settings_dialog(std::function<int(QWidget *)> run)
    {
        window_.run_settings_dialog_ = std::move(run);
    }
    void show_settings() { window_.show_settings(); }
    bool listening_on() const { return window_.listening_on(); }
    void restart_listening_if_off() { window_.restart_listening_if_off(); }
    void on_manual_print(const QString &text, int copies, bool split)
    {
        window_.on_manual_print(text, copies, split);
    }
    void on_manual_print_range(int start_num, int end_num)
    {
        window_.on_manual_print_range(start_num, end_num);
    }
    PrinterThread *printer_thread() const { return window_.printer_thread_.get(); }

private:
    MainWindow &window_;
};

} // namespace km::test
