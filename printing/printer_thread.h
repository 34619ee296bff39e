#pragma once

// The print worker: the one thread that prints labels. It takes the items of the print queue
// one by one, reads the print settings afresh for each job, keeps the chosen printer open
// between jobs, and prints all copies of a job as pages of one document.
//
// Contract: constructed, connected, started and stopped on the GUI thread. Everything else
// (the printer handle, the device context, all members but `running_`) belongs to the worker
// thread. The outcome reaches the GUI only through the two signals, delivered queued. stop()
// waits until run() has returned; the destructor stops a running worker the same way.

#include "labels/km_labels.h"
#include "printing/page_geometry.h"
#include "printing/print_queue.h"
#include "printing/printer_passport.h"

#include "platform/spooler.h"

#include "foundation/clock.h"

#include <QSettings>
#include <QThread>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>

namespace km {

// Seconds of a clock that never goes back; injectable so that tests set the time.
using MonotonicClock = std::function<double()>;

class PrinterThread final : public QThread
{
    Q_OBJECT

public:
    explicit PrinterThread(
        PrintQueue &print_queue,
        std::shared_ptr<platform::PrintSpooler> spooler = platform::shared_spooler(),
        MonotonicClock clock = steady_seconds);
    ~PrinterThread() override;
    Q_DISABLE_COPY_MOVE(PrinterThread)

    // Clears the run flag and waits, without a time-out, until run() has returned.
    void stop();
    // Only clears the run flag: the loop ends after the item in hand.
    void request_stop();

    // Handles one queue item as the loop does; run() calls it for every item it takes.
    // Tests call it on their own thread with the worker not started.
    void process_item(const PrintItem &item);

    // The settings of one job, read afresh; throws ConfigError without a printer or size.
    static PrintSettings load_settings();
    // An integer setting: a whole decimal number (sign, blanks around) or the default.
    static int read_int(const QSettings &settings, const QString &key, int fallback);

    // The printer context, for diagnostics and tests (worker thread).
    bool context_open() const { return dc_.has_value(); }
    QString context_printer() const { return ctx_printer_; }
    const platform::PageFormat &caps() const { return caps_; }
    // The pages finished in the current attempt.
    int pages_done() const { return pages_done_; }

signals:
    void print_completed(int copies);
    void error_occurred(const QString &message);

protected:
    void run() override;

private:
    void handle_job(const QString &text,
                    const QVariant &copies,
                    bool split_at_half,
                    const std::optional<QString> &barcode_info);
    void emit_error(const QString &message);
    void ensure_context(const PrintSettings &st);
    void open_context(const QString &printer_name);
    void close_context();
    platform::PageFormat read_caps(platform::DeviceContext dc);
    PageGeometry build_geometry(const PrintSettings &st);
    void log_passport(const PrintSettings &st, const PageGeometry &g);
    void render_job(const PrintSettings &st,
                    const QString &text,
                    int copies,
                    bool split_at_half,
                    const std::optional<QString> &barcode_info);

    PrintQueue &print_queue_;
    std::shared_ptr<platform::PrintSpooler> spooler_;
    MonotonicClock clock_;
    std::atomic<bool> running_{false};
    // Set by stop(), so that a stop that comes before run() has begun still ends it.
    std::atomic<bool> stop_requested_{false};
    std::optional<platform::DeviceContext> dc_;
    std::optional<platform::PrinterHandle> printer_handle_;
    QString ctx_printer_;
    platform::PageFormat caps_;
    double last_used_ = 0.0;
    int pages_done_ = 0;
    std::optional<PassportKey> passport_key_;
    QString last_error_text_;
    double last_error_time_ = 0.0;
    // Read on the GUI thread at construction: the worker may not ask Qt for screens.
    std::optional<double> screen_ratio_;
    std::optional<int> system_dpi_;
};

} // namespace km
