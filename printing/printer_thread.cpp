#include "printing/printer_thread.h"

#include "printing/gdi_canvas.h"

#include "foundation/app_paths.h"
#include "foundation/km_logger.h"
#include "platform/system_info.h"
#include "schema/settings_schema.h"

#include <QRegularExpression>

#include <chrono>

namespace km {

namespace {

const QString DOCUMENT_NAME = QStringLiteral("Kemri Label");
const QString NOT_CHOSEN_MESSAGE =
    QStringLiteral("Принтер или размер этикетки не выбраны в настройках.");

QString error_text(const std::exception &e)
{
    return QString::fromUtf8(e.what());
}

} // namespace

// An empty clock function is replaced by the steady clock, since calling it would throw.
PrinterThread::PrinterThread(PrintQueue &print_queue,
                             std::shared_ptr<platform::PrintSpooler> spooler,
                             MonotonicClock clock)
    : print_queue_(print_queue)
    , spooler_(std::move(spooler))
    , clock_(clock ? std::move(clock) : MonotonicClock(steady_seconds))
    , screen_ratio_(platform::primary_screen_pixel_ratio())
    , system_dpi_(platform::system_dpi())
{
    // The thread's name in the system's tools (top -H, /proc) and in the tests' idle checks.
    setObjectName(QStringLiteral("PrinterThread"));
}

// The worker must have ended before the context is closed here, because both use the same members.
// The second close covers a context opened by process_item() without a started thread.
PrinterThread::~PrinterThread()
{
    stop();
    close_context();
}

void PrinterThread::stop()
{
    request_stop();
    wait();
}

// Both flags are set before the wake: a worker roused earlier could still see running_ true and go
// back to sleep with nobody left to wake it.
void PrinterThread::request_stop()
{
    stop_requested_ = true;
    running_ = false;
    // The idle worker sleeps on the queue without a time-out; the stop wakes it.
    print_queue_.wake_taker();
}

void PrinterThread::run()
{
    running_ = true;
    // running_ is set first and the request read afterwards. If request_stop() cleared running_
    // just before it was set here, stop_requested_ was already true and is seen now. That flag is
    // not reset, so a stopped thread that is started again ends at once.
    if (stop_requested_) {
        running_ = false;
    }
    while (running_) {
        std::optional<PrintItem> item = print_queue_.get_until_woken();
        // An empty result means a wake, not an error; going round tests the run flag again.
        if (!item) {
            continue;
        }
        process_item(*item);
    }
    // Closing here releases the printer on the worker thread, before stop() returns from its wait.
    close_context();
}

// Nothing may escape from here, as an exception leaving run() would end the program. The context
// is closed on failure because its state is then unknown; a text other than the reload command is
// dropped without effect.
void PrinterThread::process_item(const PrintItem &item)
{
    try {
        if (const QString *control = std::get_if<QString>(&item)) {
            if (*control == RELOAD_SETTINGS) {
                close_context();
            }
            return;
        }
        const PrintJob &job = std::get<PrintJob>(item);
        handle_job(job.text, job.copies, job.split_at_half, job.barcode_info);
    } catch (const std::exception &e) {
        close_context();
        emit_error(QStringLiteral("Сбой в фоновом потоке печати: ") + error_text(e));
    } catch (...) {
        close_context();
        emit_error(QStringLiteral("Сбой в фоновом потоке печати: неизвестная ошибка"));
    }
}

// Makes at most two attempts, each with freshly read settings. The second happens only if the
// first failed before a page was finished, as with a stale connection. When both fail, the error
// of the second is reported.
void PrinterThread::handle_job(const QString &text,
                               const QVariant &copies,
                               bool split_at_half,
                               const std::optional<QString> &barcode_info)
{
    const int count = job_copies(copies);
    QString error;
    for (int attempt = 1; attempt <= 2; ++attempt) {
        // Without this reset, pages counted for the previous job would look like progress of this
        // one and prevent the second attempt.
        pages_done_ = 0;
        try {
            const PrintSettings settings = load_settings();
            ensure_context(settings);
            render_job(settings, text, count, split_at_half, barcode_info);
            // Set after printing, so the idle time counts from the end of a job and a long job
            // does not use it up.
            last_used_ = clock_();
        } catch (const ConfigError &e) {
            error = e.message();
            break;
        } catch (const std::exception &e) {
            error = error_text(e);
            close_context();
            // Repeating now would print finished labels again: if 5 copies fail on the third page,
            // 2 are done, the job ends with an error and the other 3 are not printed.
            if (pages_done_ > 0) {
                break;
            }
            continue;
        }
        // Outside the attempt: a failing receiver must not make the job print twice.
        emit print_completed(count);
        return;
    }
    emit_error(QStringLiteral("Ошибка печати: ") + error);
}

void PrinterThread::emit_error(const QString &message)
{
    log_event(QStringLiteral("[PRINT ERROR] ") + message);
    const double now = clock_();
    // Only the signal is throttled, as the log line is already written. The time moves on only
    // when an error is shown: the same text at 0, 10 and 16 seconds is shown at 0 and 16. A
    // different text passes at once and becomes the one remembered.
    if (message == last_error_text_ && now - last_error_time_ < ERROR_THROTTLE_SEC) {
        return;
    }
    last_error_text_ = message;
    last_error_time_ = now;
    emit error_occurred(message);
}

int PrinterThread::read_int(const QSettings &settings, const QString &key, int fallback)
{
    const QVariant value = settings.value(key);
    if (!value.isValid()) {
        return fallback;
    }
    if (value.typeId() != QMetaType::QString) {
        return fallback;
    }
    static const QRegularExpression whole(QStringLiteral("^\\s*[+-]?[0-9]+\\s*$"));
    const QString text = value.toString();
    if (!whole.match(text).hasMatch()) {
        return fallback;
    }
    bool ok = false;
    const int number = text.trimmed().toInt(&ok);
    // The pattern sets no limit on length, so a number such as 3000000000 passes it but fails to
    // fit an int and gives the default.
    return ok ? number : fallback;
}

PrintSettings PrinterThread::load_settings()
{
    const std::unique_ptr<QSettings> s = open_settings();
    namespace k = settings;
    // An empty stored text counts as missing here.
    const auto text_or = [&s](const k::TextKey &key, const QString &fallback) {
        const QString v = k::read(*s, key);
        return v.isEmpty() ? fallback : v;
    };
    PrintSettings st;
    st.printer_name = k::read(*s, k::printer);
    st.label_size = k::read(*s, k::label_size_for_print_worker);
    st.template_name = text_or(k::print_template, k::print_template.fallback());
    st.font_family = text_or(k::font_family, k::font_family.fallback());
    st.main_weight = read_int(*s, k::main_font_weight.key(), k::main_font_weight.default_value);
    st.footer_weight =
        read_int(*s, k::footer_font_weight.key(), k::footer_font_weight.default_value);
    st.footer_line_thickness =
        read_int(*s, k::footer_line_thickness.key(), k::footer_line_thickness.default_value);
    st.offset_x = read_int(*s, k::offset_x.key(), k::offset_x.default_value);
    st.offset_y = read_int(*s, k::offset_y.key(), k::offset_y.default_value);
    st.footer_line = k::read(*s, k::footer_line_enabled);
    st.footer_text = k::read(*s, k::footer_text_enabled);
    st.footer_datetime = k::read(*s, k::footer_datetime_enabled);
    st.footer_custom_text = k::read(*s, k::footer_custom_text);
    // Thrown as ConfigError so that handle_job() reports it without a second attempt.
    if (st.printer_name.isEmpty() || st.label_size.isEmpty()) {
        throw ConfigError(NOT_CHOSEN_MESSAGE);
    }
    return st;
}

// Reuses the open context unless the printer changed or it sat idle too long. With the limit of 5
// seconds, a job 4 seconds after the last one reuses it and a job 6 seconds after reopens it.
void PrinterThread::ensure_context(const PrintSettings &st)
{
    if (dc_) {
        const double idle = clock_() - last_used_;
        if (ctx_printer_ != st.printer_name || REOPEN_AFTER_IDLE_SEC == 0.0
            || (REOPEN_AFTER_IDLE_SEC > 0.0 && idle > REOPEN_AFTER_IDLE_SEC)) {
            close_context();
        }
    }
    if (!dc_) {
        open_context(st.printer_name);
    }
}

void PrinterThread::open_context(const QString &printer_name)
{
    close_context();
    try {
        printer_handle_ = spooler_->open_printer(printer_name);
        const platform::DeviceContext dc = spooler_->create_dc();
        // Stored before the printer is attached, so that close_context() in the handler below also
        // deletes a context whose setup failed.
        dc_ = dc;
        spooler_->create_printer_dc(dc, printer_name);
        ctx_printer_ = printer_name;
        caps_ = read_caps(dc);
    } catch (const std::exception &e) {
        close_context();
        // The failure's text in one pair of brackets: a spooler error's text brings its own.
        const QString cause = error_text(e);
        const bool bracketed =
            cause.startsWith(QLatin1Char('(')) && cause.endsWith(QLatin1Char(')'));
        // A plain runtime_error, not a ConfigError, so handle_job() may try once more.
        throw std::runtime_error(
            (QStringLiteral("Принтер не инициализирован. Проверьте кабель, питание и "
                            "настройки. ")
             + (bracketed ? cause : QLatin1Char('(') + cause + QLatin1Char(')')))
                .toStdString());
    }
}

// May be called at any time, also with nothing or only half of the context open. Errors are
// swallowed because it runs in the destructor and in exception handlers, where a new exception
// would hide the first or end the program. The members are emptied even when the release fails, so
// the next job opens anew.
void PrinterThread::close_context()
{
    if (dc_) {
        try {
            spooler_->delete_dc(*dc_);
        } catch (...) {
        }
        dc_.reset();
    }
    if (printer_handle_) {
        try {
            spooler_->close_printer(*printer_handle_);
        } catch (...) {
        }
        printer_handle_.reset();
    }
    ctx_printer_.clear();
}

platform::PageFormat PrinterThread::read_caps(platform::DeviceContext dc)
{
    const auto cap = [this, dc](int index) {
        try {
            return spooler_->get_device_caps(dc, index);
        } catch (...) {
            return 0;
        }
    };
    platform::PageFormat c;
    c.dpi_x = cap(platform::LOGPIXELSX);
    c.dpi_y = cap(platform::LOGPIXELSY);
    c.horz = cap(platform::HORZRES);
    c.vert = cap(platform::VERTRES);
    c.phys_w = cap(platform::PHYSICALWIDTH);
    c.phys_h = cap(platform::PHYSICALHEIGHT);
    c.off_x = cap(platform::PHYSICALOFFSETX);
    c.off_y = cap(platform::PHYSICALOFFSETY);
    return c;
}

PageGeometry PrinterThread::build_geometry(const PrintSettings &st)
{
    return build_page_geometry(st.label_size, caps_);
}

// Writes the passport when its key differs from the last one written. Template and offsets are
// shown but are not part of the key, so changing them alone writes no new block.
void PrinterThread::log_passport(const PrintSettings &st, const PageGeometry &g)
{
    const PassportKey key{
        st.printer_name,          st.label_size,  g.page_w, g.page_h, caps_, PAPER_SOURCE,
        CORRECT_PRINTABLE_OFFSET, LABEL_MARGIN_MM};
    if (passport_key_ && *passport_key_ == key) {
        return;
    }
    // Remembered before the printer is queried, so a failing query does not repeat the block for
    // each job.
    passport_key_ = key;

    PassportData d;
    d.printer_name = st.printer_name;
    try {
        if (!printer_handle_) {
            throw platform::SpoolerError(platform::ERROR_INVALID_HANDLE,
                                         QStringLiteral("Принтер не открыт."));
        }
        const platform::PrinterInfo2 info = spooler_->get_printer(*printer_handle_);
        if (!info.driver_name.isEmpty()) {
            d.driver = info.driver_name;
        }
        if (!info.port_name.isEmpty()) {
            d.port = info.port_name;
        }
        if (info.dev_mode) {
            d.paper = paper_text(*info.dev_mode);
        }
    } catch (const std::exception &e) {
        // A failed query ends up as text in the passport: diagnostics must not stop the label from
        // printing.
        d.paper = QStringLiteral("не прочитано (") + error_text(e) + QLatin1Char(')');
    }
    d.caps = caps_;
    d.label_size = st.label_size;
    d.page_w = g.page_w;
    d.page_h = g.page_h;
    d.info = g.info;
    d.template_name = st.template_name;
    d.offset_x = st.offset_x;
    d.offset_y = st.offset_y;
    d.screen = screen_info_text(screen_ratio_, system_dpi_);
    d.settings_wh = g.settings_wh;
    d.driver_wh = g.driver_wh;
    log_event(passport_text(d));
}

// Prints all copies as pages of one document. Any failure aborts an open document, releases the
// canvas and passes the original exception on to handle_job().
void PrinterThread::render_job(const PrintSettings &st,
                               const QString &text,
                               int copies,
                               bool split_at_half,
                               const std::optional<QString> &barcode_info)
{
    if (!dc_) {
        throw std::runtime_error("Принтер не открыт.");
    }
    const platform::DeviceContext dc = *dc_;
    const PageGeometry g = build_geometry(st);
    log_passport(st, g);
    const Geometry geometry(g.page_w, g.page_h, g.dpi_x, g.dpi_y);
    GdiCanvas canvas(*spooler_, dc, g.dx, g.dy);
    bool doc_open = false;
    try {
        spooler_->start_doc(dc, DOCUMENT_NAME);
        doc_open = true;
        for (int i = 0; i < copies; ++i) {
            canvas.begin_page();
            draw_label(canvas, geometry, st, text, split_at_half, barcode_info);
            canvas.end_page();
            // Counted after the page has ended, so a page that fails midway does not block a
            // second attempt. If end_doc() fails, all pages are already counted and the job is not
            // repeated.
            ++pages_done_;
        }
        spooler_->end_doc(dc);
    } catch (...) {
        if (doc_open) {
            // An error from the abort is dropped so that the rethrow below still delivers the
            // original cause.
            try {
                spooler_->abort_doc(dc);
            } catch (...) {
            }
        }
        canvas.release();
        throw;
    }
    canvas.release();
}

} // namespace km
