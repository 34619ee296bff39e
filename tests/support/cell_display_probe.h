#pragma once

// The tests' access to the cell display's seams that are no controls: the port of the next
// start, the remembered numbers, the keyboard hook of the last start, the scanner worker, and
// the handlers the intake threads and the scanner reach through queued signals. The display's
// labels, buttons and timers are found by their object names instead.

#include "intake/cell_number_display.h"

#include <optional>

namespace km::test {

class CellDisplayProbe
{
public:
    explicit CellDisplayProbe(CellNumberDisplay &display)
        : display_(display)
    {
    }

    void set_web_server_port(int port) { display_.web_server_port_ = port; }
    std::optional<QString> &last_successful_number() { return base().last_successful_number_; }
    std::optional<QString> &last_decoded_barcode() { return base().last_decoded_barcode_; }
    QString &last_scanned_code() { return base().last_scanned_code_; }
    GlobalKeyboardHook *keyboard_hook() { return base().keyboard_hook_thread_.get(); }
    void set_scanner_worker(ScannerWorker *worker) { base().set_scanner_worker(worker); }

    // What the browser's intake thread delivers.
    void on_browser_number_received(const QString &number, const QString &barcode = QString())
    {
        display_.on_browser_number_received(number, barcode);
    }
    void show_error_and_stop(const QString &message) { display_.show_error_and_stop(message); }

    // What the keyboard hook and a scanner deliver.
    void handle_special_scan_instantly(const QString &status_text, const QString &setting_key)
    {
        base().handle_special_scan_instantly(status_text, setting_key);
    }
    void on_cell_detected(const QString &number) { base().on_cell_detected(number); }
    void on_invalid_code_scanned(const QString &code) { base().on_invalid_code_scanned(code); }
    void on_worker_timeout() { base().on_worker_timeout(); }
    // What the Last button and its hotkey do.
    void reprint_last_number() { base().reprint_last_number(); }

private:
    BaseCellDisplay &base() { return display_; }

    CellNumberDisplay &display_;
};

} // namespace km::test
