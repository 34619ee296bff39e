/*
 * Models GDI device contexts, fonts and pens for printers whose pages are drawn in memory. A
 * context is created, bound to a RasterDevice, and then taken through document and page; drawing
 * calls go to a painter on the current page's image, and end_doc hands the collected pages to the
 * device. One mutex guards contexts, objects and job numbers, while the call log and the id
 * counter have their own. Waiting on a device, whether a delay or a delivery, happens after the
 * main mutex is released.
 */
#include "platform/raster_spooler.h"

#include <QHash>
#include <QPainter>

#include <chrono>
#include <mutex>
#include <thread>

namespace km::platform {

namespace {

[[noreturn]] void throw_invalid_handle()
{
    throw SpoolerError(ERROR_INVALID_HANDLE, QStringLiteral("Неверный дескриптор."));
}

[[noreturn]] void throw_no_page()
{
    throw SpoolerError(ERROR_INVALID_PARAMETER, QStringLiteral("Страница не начата."));
}

// Callers release the model's lock first, so a slow device holds up only the thread that called
// it. Zero or a negative delay returns at once.
void pause(int delay_ms)
{
    if (delay_ms > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
    }
}

struct ObjectRecord
{
    enum Kind { Font, Pen } kind = Font;
    // Stock objects belong to the spooler: delete_object leaves them in place and live_objects
    // does not count them.
    bool stock = false;
    RasterFont font; // fonts only
    int pen_width = 1;
};

struct DcState
{
    // Shared ownership lets get_device_caps and end_doc go on using the device after they release
    // the lock, even if the context is deleted meanwhile.
    std::shared_ptr<RasterDevice> device; // null until bound
    bool doc_open = false;
    bool page_open = false;
    RasterDocument document;
    // Draws on the image inside the last entry of document.pages, so it has to be ended before
    // that list is moved, replaced or extended.
    std::unique_ptr<QPainter> painter;
    // Ids into the objects table, not pointers. delete_object refuses an object that a context has
    // selected, so the drawing calls can look these up without a check.
    GdiObject font = 0;
    GdiObject pen = 0;
    QPoint position;
    int bk_mode = OPAQUE;
};

// The calls made, for tests. The program itself prints for as long as it runs, so only the
// latest calls are kept: the log must not grow with every label.
struct CallLog
{
    QStringList entries;

    void append(const QString &entry)
    {
        // Dropping half at once spares moving the whole list on every further call. With a limit
        // of 1000, the call that finds 1000 entries drops the oldest 500 and leaves 501.
        if (entries.size() >= RASTER_CALL_LOG_LIMIT) {
            entries.remove(0, RASTER_CALL_LOG_LIMIT / 2);
        }
        entries << entry;
    }
};

} // namespace

RasterDevice::~RasterDevice() = default;

int RasterDevice::device_caps(int index) const
{
    return page_format_caps(format(), index);
}

struct RasterSpooler::Impl
{
    // Guards contexts, the states they point to, objects and next_job. It is not recursive, so
    // code running under it must not call a public method that locks it again.
    mutable std::mutex mutex;
    QHash<DeviceContext, std::shared_ptr<DcState>> contexts;
    QHash<GdiObject, ObjectRecord> objects;
    GdiObject stock_font = 0;
    GdiObject stock_pen = 0;
    int next_job = 1;

    // The log and the id counter have locks of their own: the concrete spooler uses them from
    // under its own lock, which the model's lock may already be waiting behind.
    mutable std::mutex log_mutex;
    CallLog log;
    std::mutex id_mutex;
    std::uintptr_t next_id = 1;

    // The caller must hold mutex, and may use the returned reference only while it does: another
    // thread could otherwise delete the context.
    DcState &context(DeviceContext dc)
    {
        const auto it = contexts.constFind(dc);
        if (it == contexts.constEnd()) {
            throw_invalid_handle();
        }
        return *it.value();
    }

    // A context that exists but has no device yet fails with the same error as an unknown one, so
    // callers of this can use state.device without a null check.
    DcState &bound(DeviceContext dc)
    {
        DcState &state = context(dc);
        if (!state.device) {
            throw_invalid_handle();
        }
        return state;
    }

    static void finish_page_painter(DcState &state)
    {
        if (state.painter) {
            // Ending the painter first releases the image, which may then be moved or destroyed.
            state.painter->end();
            state.painter.reset();
        }
    }

    static void drop_document(DcState &state)
    {
        // The painter goes first because the assignment below destroys the image it draws on.
        // Font, pen, position, background mode and device are kept, so the context can start
        // another document.
        finish_page_painter(state);
        state.doc_open = false;
        state.page_open = false;
        state.document = RasterDocument{};
    }
};

RasterSpooler::RasterSpooler()
    : d_(std::make_unique<Impl>())
{
    ObjectRecord font;
    font.kind = ObjectRecord::Font;
    font.stock = true;
    font.font = stock_raster_font();
    // Contexts, fonts and pens share one counter, so an id of one sort cannot be mistaken for
    // another. It starts at 1: the stock font gets 1, the stock pen 2, and 0 is left as no object.
    d_->stock_font = new_id();
    d_->objects.insert(d_->stock_font, font);
    ObjectRecord pen;
    pen.kind = ObjectRecord::Pen;
    pen.stock = true;
    d_->stock_pen = new_id();
    d_->objects.insert(d_->stock_pen, pen);
}

RasterSpooler::~RasterSpooler() = default;

void RasterSpooler::note(const QString &entry)
{
    // Most public calls note themselves before they check anything, so a call that then throws is
    // in the log as well.
    std::lock_guard<std::mutex> lock(d_->log_mutex);
    d_->log.append(entry);
}

std::uintptr_t RasterSpooler::new_id()
{
    std::lock_guard<std::mutex> lock(d_->id_mutex);
    return d_->next_id++;
}

DeviceContext RasterSpooler::create_dc()
{
    note(QStringLiteral("CreateDC"));
    const DeviceContext dc = new_id();
    std::lock_guard<std::mutex> lock(d_->mutex);
    // The new context can already take fonts, pens and a background mode, but calls that go
    // through bound() fail until create_printer_dc has given it a device.
    auto state = std::make_shared<DcState>();
    state->font = d_->stock_font;
    state->pen = d_->stock_pen;
    d_->contexts.insert(dc, state);
    return dc;
}

void RasterSpooler::create_printer_dc(DeviceContext dc, const QString &printer_name)
{
    note(QStringLiteral("CreatePrinterDC ") + printer_name);
    std::lock_guard<std::mutex> lock(d_->mutex);
    DcState &state = d_->context(dc);
    // find_device runs under the model's lock. It may use note and new_id, which have locks of
    // their own, but not the public calls that take this one. When it finds nothing, an earlier
    // binding stays as it was.
    std::shared_ptr<RasterDevice> device = find_device(printer_name);
    if (!device) {
        throw SpoolerError(ERROR_INVALID_PRINTER_NAME,
                           QStringLiteral("Недопустимое имя принтера."));
    }
    state.device = std::move(device);
}

void RasterSpooler::delete_dc(DeviceContext dc)
{
    note(QStringLiteral("DeleteDC"));
    std::lock_guard<std::mutex> lock(d_->mutex);
    const auto it = d_->contexts.find(dc);
    if (it == d_->contexts.end()) {
        throw_invalid_handle();
    }
    // A document still open is discarded with its pages; nothing is delivered to the device.
    Impl::drop_document(*it.value());
    d_->contexts.erase(it);
}

int RasterSpooler::get_device_caps(DeviceContext dc, int index)
{
    note(QStringLiteral("GetDeviceCaps %1").arg(index));
    std::shared_ptr<RasterDevice> device;
    {
        std::lock_guard<std::mutex> lock(d_->mutex);
        // Only the pointer is fetched under the lock; the device is asked for its format after the
        // release, so this call does not hold the model's lock while the device answers.
        device = d_->bound(dc).device;
    }
    return device->device_caps(index);
}

int RasterSpooler::start_doc(DeviceContext dc, const QString &doc_name)
{
    note(QStringLiteral("StartDoc ") + doc_name);
    int delay = 0;
    int job = 0;
    {
        std::lock_guard<std::mutex> lock(d_->mutex);
        DcState &state = d_->bound(dc);
        delay = state.device->call_delay_ms();
        if (state.doc_open) {
            throw SpoolerError(ERROR_BUSY, QStringLiteral("Документ уже начат."));
        }
        // The device's hook runs before any state changes: if it throws, the context has no open
        // document and no job number is used up.
        state.device->on_start_doc();
        state.doc_open = true;
        state.document = RasterDocument{};
        state.document.name = doc_name;
        state.document.job_id = d_->next_job++;
        job = state.document.job_id;
    }
    pause(delay);
    return job;
}

void RasterSpooler::start_page(DeviceContext dc)
{
    note(QStringLiteral("StartPage"));
    int delay = 0;
    {
        std::lock_guard<std::mutex> lock(d_->mutex);
        DcState &state = d_->bound(dc);
        delay = state.device->call_delay_ms();
        // A page needs an open document and no page already open. The second condition also
        // protects the painter, since appending to pages may move the image it draws on.
        if (!state.doc_open || state.page_open) {
            throw_no_page();
        }
        state.device->on_start_page();
        // The page is appended first and the painter made on the stored entry, not on a local that
        // would be moved away from under it.
        state.document.pages.append(RasterPage{});
        state.painter = begin_raster_page(state.document.pages.back(), state.device->format());
        state.page_open = true;
    }
    pause(delay);
}

void RasterSpooler::end_page(DeviceContext dc)
{
    note(QStringLiteral("EndPage"));
    int delay = 0;
    {
        std::lock_guard<std::mutex> lock(d_->mutex);
        DcState &state = d_->bound(dc);
        delay = state.device->call_delay_ms();
        if (!state.page_open) {
            throw_no_page();
        }
        // If the hook throws, the page stays open with its painter, and the document can still be
        // dropped with abort_doc or delete_dc.
        state.device->on_end_page();
        Impl::finish_page_painter(state);
        state.page_open = false;
    }
    pause(delay);
}

void RasterSpooler::end_doc(DeviceContext dc)
{
    note(QStringLiteral("EndDoc"));
    int delay = 0;
    std::shared_ptr<RasterDevice> device;
    RasterDocument document;
    {
        std::lock_guard<std::mutex> lock(d_->mutex);
        DcState &state = d_->bound(dc);
        delay = state.device->call_delay_ms();
        if (!state.doc_open) {
            throw SpoolerError(ERROR_INVALID_PARAMETER, QStringLiteral("Документ не начат."));
        }
        state.device->on_end_doc();
        // A page left open is closed here and delivered with the rest, without a call to
        // on_end_page.
        Impl::finish_page_painter(state);
        device = state.device;
        document = std::move(state.document);
        // The context is closed before the delivery starts. If deliver throws, the error reaches
        // the caller, but the context is already free for the next start_doc and the document is
        // not kept for a retry.
        Impl::drop_document(state);
    }
    // Outside the lock: a delivery may wait on a printer, and other contexts draw meanwhile.
    device->deliver(document);
    pause(delay);
}

void RasterSpooler::abort_doc(DeviceContext dc)
{
    note(QStringLiteral("AbortDoc"));
    std::lock_guard<std::mutex> lock(d_->mutex);
    // Aborting with no document open is accepted and changes nothing. The device is not told
    // through a hook.
    Impl::drop_document(d_->bound(dc));
}

int RasterSpooler::set_bk_mode(DeviceContext dc, int mode)
{
    note(QStringLiteral("SetBkMode %1").arg(mode));
    std::lock_guard<std::mutex> lock(d_->mutex);
    // Uses context() and not bound(), so the mode can be set before a printer is chosen; it then
    // holds across documents.
    DcState &state = d_->context(dc);
    if (mode != TRANSPARENT && mode != OPAQUE) {
        throw SpoolerError(ERROR_INVALID_PARAMETER, QStringLiteral("Неверный параметр."));
    }
    const int previous = state.bk_mode;
    state.bk_mode = mode;
    return previous;
}

GdiObject RasterSpooler::create_font(const LogFont &font)
{
    ObjectRecord record;
    record.kind = ObjectRecord::Font;
    // Font matching and measuring are done before the lock is taken, so other contexts can go on
    // drawing meanwhile.
    record.font = make_raster_font(font);
    const GdiObject id = new_id();
    note(QStringLiteral("CreateFont %1 %2 h=%3 w=%4 esc=%5 orient=%6 weight=%7")
             .arg(id)
             .arg(font.face)
             .arg(font.height)
             .arg(font.width)
             .arg(font.escapement)
             .arg(font.orientation)
             .arg(font.weight));
    std::lock_guard<std::mutex> lock(d_->mutex);
    d_->objects.insert(id, record);
    return id;
}

GdiObject RasterSpooler::create_pen(int style, int width, std::uint32_t color)
{
    // Only solid black is accepted, which is all raster_line draws. The check comes before the
    // note, so a refused pen leaves no log entry and uses no id.
    if (style != PS_SOLID || color != 0) {
        throw SpoolerError(ERROR_INVALID_PARAMETER, QStringLiteral("Неверный параметр."));
    }
    ObjectRecord record;
    record.kind = ObjectRecord::Pen;
    record.pen_width = width;
    const GdiObject id = new_id();
    note(QStringLiteral("CreatePen %1 %2").arg(id).arg(width));
    std::lock_guard<std::mutex> lock(d_->mutex);
    d_->objects.insert(id, record);
    return id;
}

GdiObject RasterSpooler::select_object(DeviceContext dc, GdiObject object)
{
    note(QStringLiteral("SelectObject %1").arg(object));
    std::lock_guard<std::mutex> lock(d_->mutex);
    DcState &state = d_->context(dc);
    const auto it = d_->objects.constFind(object);
    if (it == d_->objects.constEnd()) {
        throw_invalid_handle();
    }
    // The object's own kind picks the slot, so selecting a pen leaves the font alone. The previous
    // id is returned so that the caller can select it back, which it must do before deleting its
    // own object.
    GdiObject &slot = it->kind == ObjectRecord::Font ? state.font : state.pen;
    const GdiObject previous = slot;
    slot = object;
    return previous;
}

void RasterSpooler::delete_object(GdiObject object)
{
    note(QStringLiteral("DeleteObject %1").arg(object));
    std::lock_guard<std::mutex> lock(d_->mutex);
    const auto it = d_->objects.find(object);
    if (it == d_->objects.end()) {
        throw_invalid_handle();
    }
    // Deleting a stock object succeeds without effect, whereas an unknown id is an error.
    if (it->stock) {
        return;
    }
    // Every context is searched, not just the caller's, because objects are shared between them.
    // The scan does not touch the objects table, so the iterator is still valid for the erase.
    for (const std::shared_ptr<DcState> &state : std::as_const(d_->contexts)) {
        if (state->font == object || state->pen == object) {
            throw SpoolerError(ERROR_BUSY, QStringLiteral("Объект выбран в контекст устройства."));
        }
    }
    d_->objects.erase(it);
}

void RasterSpooler::text_out(DeviceContext dc, int x, int y, const QString &text)
{
    note(QStringLiteral("TextOut %1 %2 %3").arg(x).arg(y).arg(text));
    std::lock_guard<std::mutex> lock(d_->mutex);
    DcState &state = d_->bound(dc);
    if (!state.page_open || !state.painter) {
        throw_no_page();
    }
    // The last page is the open one, as pages are only ever appended. The background mode decides
    // whether the text cell is painted white first.
    raster_text(*state.painter, state.document.pages.back(), x, y, text,
                d_->objects[state.font].font, state.bk_mode == OPAQUE);
}

QSize RasterSpooler::get_text_extent(DeviceContext dc, const QString &text)
{
    note(QStringLiteral("GetTextExtent ") + text);
    std::lock_guard<std::mutex> lock(d_->mutex);
    const DcState &state = d_->bound(dc);
    // Measuring needs a bound device but no open page, so a layout can be worked out before
    // start_page.
    return raster_text_extent(d_->objects[state.font].font, text);
}

void RasterSpooler::move_to(DeviceContext dc, int x, int y)
{
    note(QStringLiteral("MoveToEx %1 %2").arg(x).arg(y));
    std::lock_guard<std::mutex> lock(d_->mutex);
    // The position belongs to the context and not to the page: starting a page or document does
    // not reset it.
    d_->bound(dc).position = QPoint(x, y);
}

void RasterSpooler::line_to(DeviceContext dc, int x, int y)
{
    note(QStringLiteral("LineTo %1 %2").arg(x).arg(y));
    std::lock_guard<std::mutex> lock(d_->mutex);
    DcState &state = d_->bound(dc);
    if (!state.page_open || !state.painter) {
        throw_no_page();
    }
    raster_line(*state.painter, state.position, QPoint(x, y), d_->objects[state.pen].pen_width);
    // The end becomes the next start: a move to (10, 10) and lines to (50, 10) and (50, 40) draw
    // two joined strokes. A call refused for want of a page leaves the position unchanged.
    state.position = QPoint(x, y);
}

QStringList RasterSpooler::call_log() const
{
    std::lock_guard<std::mutex> lock(d_->log_mutex);
    // Returns a copy made under the log's lock, so later calls do not alter what the caller holds.
    return d_->log.entries;
}

void RasterSpooler::clear_call_log()
{
    std::lock_guard<std::mutex> lock(d_->log_mutex);
    d_->log.entries.clear();
}

int RasterSpooler::live_objects() const
{
    std::lock_guard<std::mutex> lock(d_->mutex);
    int n = 0;
    for (const ObjectRecord &object : std::as_const(d_->objects)) {
        // Leaving out the stock font and pen gives 0 for a new spooler, so anything above that is
        // a font or pen not yet deleted.
        n += object.stock ? 0 : 1;
    }
    return n;
}

int RasterSpooler::open_contexts() const
{
    std::lock_guard<std::mutex> lock(d_->mutex);
    return static_cast<int>(d_->contexts.size());
}

} // namespace km::platform
