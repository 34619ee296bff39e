#include "platform/virtual_printer.h"

#include "platform/system_info.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFont>
#include <QFontMetricsF>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPainter>
#include <QRegularExpression>
#include <QSaveFile>
#include <QSettings>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>

namespace km::platform {

namespace {

const QString PRODUCT_FOLDER = QStringLiteral("Kemri_ZUD");

QString invalid_handle_text()
{
    return QStringLiteral("Неверный дескриптор.");
}

[[noreturn]] void throw_invalid_handle()
{
    throw SpoolerError(ERROR_INVALID_HANDLE, invalid_handle_text());
}

[[noreturn]] void throw_bad_name()
{
    throw SpoolerError(ERROR_INVALID_PRINTER_NAME, QStringLiteral("Недопустимое имя принтера."));
}

[[noreturn]] void throw_device_failure(const QString &call)
{
    throw SpoolerError(ERROR_INVALID_PARAMETER,
                       QStringLiteral("%1: устройство не отвечает.").arg(call));
}

int dots(double mm, int dpi)
{
    return static_cast<int>(std::lround(mm * dpi / 25.4));
}

std::optional<FileVersion> parse_version(const QString &text)
{
    const QStringList parts = text.split(QLatin1Char('.'));
    if (parts.size() != 4) {
        return std::nullopt;
    }
    std::uint32_t v[4] = {};
    for (int i = 0; i < 4; ++i) {
        bool ok = false;
        const uint value = parts[i].trimmed().toUInt(&ok);
        if (!ok || value > 0xffffu) {
            return std::nullopt;
        }
        v[i] = value;
    }
    return FileVersion{(v[0] << 16) | v[1], (v[2] << 16) | v[3]};
}

struct ObjectRecord
{
    enum Kind { Font, Pen } kind = Font;
    bool stock = false;
    LogFont log_font;
    int pen_width = 1;
    QFont qfont;         // fonts only
    double ascent = 0.0; // fonts only, pixels
};

struct PageRecord
{
    QImage image;
    QJsonArray texts;
};

struct DcState
{
    int printer = -1; // index into the declarations; -1 until bound
    bool doc_open = false;
    bool page_open = false;
    QString doc_name;
    int job_id = 0;
    QList<PageRecord> pages;
    std::unique_ptr<QPainter> painter;
    GdiObject font = 0;
    GdiObject pen = 0;
    QPoint position;
    int bk_mode = OPAQUE;
};

struct CallCounts
{
    int start_doc = 0;
    int start_page = 0;
    int end_page = 0;
    int end_doc = 0;
};

// The calls made, for tests. The program itself prints through this printer for as long as it
// runs, so only the latest calls are kept: the log must not grow with every label.
struct CallLog
{
    QStringList entries;

    CallLog &operator<<(const QString &entry)
    {
        if (entries.size() >= VIRTUAL_CALL_LOG_LIMIT) {
            entries.remove(0, VIRTUAL_CALL_LOG_LIMIT / 2);
        }
        entries << entry;
        return *this;
    }
    void clear() { entries.clear(); }
};

} // namespace

struct VirtualPrinterSpooler::Impl
{
    QList<VirtualPrinterConfig> printers;
    QList<CallCounts> counts;
    mutable std::mutex mutex;
    QHash<PrinterHandle, int> handles;
    QHash<DeviceContext, std::shared_ptr<DcState>> contexts;
    QHash<GdiObject, ObjectRecord> objects;
    GdiObject stock_font = 0;
    GdiObject stock_pen = 0;
    std::uintptr_t next_id = 1;
    int next_job = 1;
    CallLog log;

    std::uintptr_t new_id() { return next_id++; }

    // The spooler matches printer names without regard to letter case.
    int find(const QString &name) const
    {
        for (int i = 0; i < printers.size(); ++i) {
            if (printers[i].name.compare(name, Qt::CaseInsensitive) == 0
                && !printers[i].faults.missing) {
                return i;
            }
        }
        return -1;
    }

    DcState &context(DeviceContext dc)
    {
        const auto it = contexts.constFind(dc);
        if (it == contexts.constEnd()) {
            throw_invalid_handle();
        }
        return *it.value();
    }

    DcState &bound(DeviceContext dc)
    {
        DcState &state = context(dc);
        if (state.printer < 0) {
            throw_invalid_handle();
        }
        return state;
    }

    const VirtualPrinterConfig &config(const DcState &state) const
    {
        return printers[state.printer];
    }

    // The n-th call of an operation fails when the printer's rule names n.
    void count(int &counter, int fail_at, const QString &call)
    {
        ++counter;
        if (fail_at > 0 && counter == fail_at) {
            throw_device_failure(call);
        }
    }

    void finish_page_painter(DcState &state)
    {
        if (state.painter) {
            state.painter->end();
            state.painter.reset();
        }
    }

    void drop_document(DcState &state)
    {
        finish_page_painter(state);
        state.doc_open = false;
        state.page_open = false;
        state.pages.clear();
    }

    QString folder_for(const VirtualPrinterConfig &config) const
    {
        if (!config.output_folder.isEmpty()) {
            return config.output_folder;
        }
        return virtual_printer_data_folder() + QStringLiteral("/printed/")
               + safe_file_name(config.name);
    }

    void apply_font(QPainter &painter, GdiObject font)
    {
        const auto it = objects.constFind(font);
        if (it != objects.constEnd()) {
            painter.setFont(it->qfont);
        }
    }

    double font_ascent(GdiObject font) const
    {
        const auto it = objects.constFind(font);
        return it == objects.constEnd() ? 0.0 : it->ascent;
    }

    void write_document(DcState &state)
    {
        const VirtualPrinterConfig &cfg = config(state);
        const QString folder = folder_for(cfg);
        if (!QDir().mkpath(folder)) {
            throw SpoolerError(ERROR_FILE_NOT_FOUND,
                               QStringLiteral("Не удалось создать папку %1.").arg(folder));
        }
        const QDateTime now = QDateTime::currentDateTime();
        const QString stem = QStringLiteral("%1-job%2")
                                 .arg(now.toString(QStringLiteral("yyyyMMdd-HHmmss-zzz")))
                                 .arg(state.job_id);
        QJsonArray pages;
        for (int i = 0; i < state.pages.size(); ++i) {
            const QString file = QStringLiteral("%1-p%2.png").arg(stem).arg(i + 1);
            // A middle compression level: mostly blank pages shrink to a few kilobytes at about
            // the cost of writing them uncompressed.
            if (!state.pages[i].image.save(folder + QLatin1Char('/') + file, "PNG", 50)) {
                throw SpoolerError(ERROR_FILE_NOT_FOUND,
                                   QStringLiteral("Не удалось записать %1.").arg(file));
            }
            QJsonObject page;
            page[QStringLiteral("file")] = file;
            page[QStringLiteral("width")] = state.pages[i].image.width();
            page[QStringLiteral("height")] = state.pages[i].image.height();
            page[QStringLiteral("texts")] = state.pages[i].texts;
            pages.append(page);
        }
        QJsonObject manifest;
        manifest[QStringLiteral("document")] = state.doc_name;
        manifest[QStringLiteral("printer")] = cfg.name;
        manifest[QStringLiteral("job_id")] = state.job_id;
        manifest[QStringLiteral("time")] = now.toString(Qt::ISODateWithMs);
        manifest[QStringLiteral("dpi_x")] = cfg.dpi_x;
        manifest[QStringLiteral("dpi_y")] = cfg.dpi_y;
        manifest[QStringLiteral("pages")] = pages;
        // Last and whole: written aside and renamed, so whoever sees the manifest (the test
        // that waits for a printed label, a person looking into the folder) sees the finished
        // document, never an empty or half-written file.
        QSaveFile out(folder + QLatin1Char('/') + stem + QStringLiteral(".json"));
        if (!out.open(QIODevice::WriteOnly) || out.write(QJsonDocument(manifest).toJson()) < 0
            || !out.commit()) {
            throw SpoolerError(ERROR_FILE_NOT_FOUND,
                               QStringLiteral("Не удалось записать %1.").arg(out.fileName()));
        }
    }
};

VirtualPageGeometry page_geometry(const VirtualPrinterConfig &config)
{
    VirtualPageGeometry g;
    g.phys_w = std::clamp(dots(config.page_width_mm, config.dpi_x), 1, VIRTUAL_MAX_PAGE_DOTS);
    g.phys_h = std::clamp(dots(config.page_height_mm, config.dpi_y), 1, VIRTUAL_MAX_PAGE_DOTS);
    g.off_x = std::clamp(config.printable_left, 0, g.phys_w - 1);
    g.off_y = std::clamp(config.printable_top, 0, g.phys_h - 1);
    const int room_w = g.phys_w - g.off_x;
    const int room_h = g.phys_h - g.off_y;
    g.horz = config.printable_width > 0 ? std::min(config.printable_width, room_w) : room_w;
    g.vert = config.printable_height > 0 ? std::min(config.printable_height, room_h) : room_h;
    return g;
}

QString safe_file_name(const QString &name)
{
    static const QString reserved = QStringLiteral("/\\:*?\"<>|");
    QString out;
    out.reserve(name.size());
    for (const QChar c : name) {
        out += (c.unicode() < 0x20 || c.unicode() == 0x7f || reserved.contains(c))
                   ? QLatin1Char('_')
                   : c;
    }
    while (!out.isEmpty() && (out.front() == QLatin1Char('.') || out.front().isSpace())) {
        out.remove(0, 1);
    }
    while (!out.isEmpty() && (out.back() == QLatin1Char('.') || out.back().isSpace())) {
        out.chop(1);
    }
    out.truncate(120);
    return out.isEmpty() ? QStringLiteral("printer") : out;
}

QString virtual_printer_data_folder()
{
    return data_root() + QLatin1Char('/') + PRODUCT_FOLDER;
}

VirtualPrinterSpooler::VirtualPrinterSpooler()
    : VirtualPrinterSpooler(declared_printers())
{
}

VirtualPrinterSpooler::VirtualPrinterSpooler(QList<VirtualPrinterConfig> printers)
    : d_(std::make_unique<Impl>())
{
    d_->printers = std::move(printers);
    d_->counts = QList<CallCounts>(d_->printers.size());
    ObjectRecord font;
    font.kind = ObjectRecord::Font;
    font.stock = true;
    font.qfont = QFont(QStringLiteral("Sans Serif"));
    font.qfont.setPixelSize(16);
    font.ascent = QFontMetricsF(font.qfont).ascent();
    d_->stock_font = d_->new_id();
    d_->objects.insert(d_->stock_font, font);
    ObjectRecord pen;
    pen.kind = ObjectRecord::Pen;
    pen.stock = true;
    d_->stock_pen = d_->new_id();
    d_->objects.insert(d_->stock_pen, pen);
}

VirtualPrinterSpooler::~VirtualPrinterSpooler() = default;

QList<VirtualPrinterConfig> VirtualPrinterSpooler::load_declarations(const QString &ini_path)
{
    QList<VirtualPrinterConfig> out;
    if (!QFileInfo::exists(ini_path)) {
        return out;
    }
    QSettings ini(ini_path, QSettings::IniFormat);
    const QString base = QFileInfo(ini_path).absolutePath();
    const QStringList groups = ini.childGroups();
    for (const QString &group : groups) {
        ini.beginGroup(group);
        VirtualPrinterConfig c;
        const auto text = [&ini](const char *key, const QString &fallback) {
            return ini.value(QLatin1String(key), fallback).toString();
        };
        const auto number = [&ini](const char *key, int fallback, int lo, int hi) {
            bool ok = false;
            const int v = ini.value(QLatin1String(key)).toString().trimmed().toInt(&ok);
            return ok ? std::clamp(v, lo, hi) : fallback;
        };
        const auto real = [&ini](const char *key, double fallback) {
            bool ok = false;
            const double v = ini.value(QLatin1String(key)).toString().trimmed().toDouble(&ok);
            return ok && v > 0.0 && v < 10000.0 ? v : fallback;
        };
        c.name = text("name", group);
        c.driver_name = text("driver", c.driver_name);
        c.driver_path = text("driver_path", QString());
        c.driver_version = parse_version(text("driver_version", QString()));
        c.port = text("port", c.port);
        c.dpi_x = number("dpi_x", c.dpi_x, 1, 2400);
        c.dpi_y = number("dpi_y", c.dpi_y, 1, 2400);
        c.page_width_mm = real("page_width_mm", c.page_width_mm);
        c.page_height_mm = real("page_height_mm", c.page_height_mm);
        c.printable_left = number("printable_left", 0, 0, VIRTUAL_MAX_PAGE_DOTS);
        c.printable_top = number("printable_top", 0, 0, VIRTUAL_MAX_PAGE_DOTS);
        c.printable_width = number("printable_width", 0, 0, VIRTUAL_MAX_PAGE_DOTS);
        c.printable_height = number("printable_height", 0, 0, VIRTUAL_MAX_PAGE_DOTS);
        c.paper_code = number("paper_code", c.paper_code, 0, 65535);
        c.orientation = number("orientation", c.orientation, 0, 2);
        c.scale = number("scale", c.scale, 1, 1000);
        c.output_folder = text("output_folder", QString());
        if (!c.output_folder.isEmpty() && QDir::isRelativePath(c.output_folder)) {
            c.output_folder = base + QLatin1Char('/') + c.output_folder;
        }
        c.faults.missing = ini.value(QStringLiteral("missing"), false).toBool();
        c.faults.fail_start_doc = number("fail_start_doc", 0, 0, 1000000);
        c.faults.fail_start_page = number("fail_start_page", 0, 0, 1000000);
        c.faults.fail_end_page = number("fail_end_page", 0, 0, 1000000);
        c.faults.fail_end_doc = number("fail_end_doc", 0, 0, 1000000);
        c.faults.delay_ms = number("delay_ms", 0, 0, 60000);
        const QStringList caps =
            text("unreported_caps", QString())
                .split(QRegularExpression(QStringLiteral("[,\\s]+")), Qt::SkipEmptyParts);
        for (const QString &cap : caps) {
            bool ok = false;
            const int index = cap.toInt(&ok);
            if (ok) {
                c.faults.unreported_caps.append(index);
            }
        }
        ini.endGroup();
        out.append(c);
    }
    return out;
}

QList<VirtualPrinterConfig> VirtualPrinterSpooler::declared_printers()
{
    const QString named = QString::fromLocal8Bit(qgetenv(VIRTUAL_PRINTERS_ENV));
    const QString path =
        !named.isEmpty() ? named
                         : virtual_printer_data_folder() + QLatin1Char('/') + VIRTUAL_PRINTERS_FILE;
    QList<VirtualPrinterConfig> printers = load_declarations(path);
    if (printers.isEmpty()) {
        printers.append(VirtualPrinterConfig{});
    }
    return printers;
}

QStringList VirtualPrinterSpooler::enum_printers()
{
    std::lock_guard<std::mutex> lock(d_->mutex);
    QStringList names;
    for (const VirtualPrinterConfig &printer : d_->printers) {
        if (!printer.faults.missing) {
            names << printer.name;
        }
    }
    return names;
}

PrinterHandle VirtualPrinterSpooler::open_printer(const QString &name)
{
    std::lock_guard<std::mutex> lock(d_->mutex);
    d_->log << QStringLiteral("OpenPrinter ") + name;
    const int index = d_->find(name);
    if (index < 0) {
        throw_bad_name();
    }
    const PrinterHandle handle = d_->new_id();
    d_->handles.insert(handle, index);
    return handle;
}

PrinterInfo2 VirtualPrinterSpooler::get_printer(PrinterHandle handle)
{
    std::lock_guard<std::mutex> lock(d_->mutex);
    const auto it = d_->handles.constFind(handle);
    if (it == d_->handles.constEnd()) {
        throw_invalid_handle();
    }
    const VirtualPrinterConfig &c = d_->printers[it.value()];
    DevMode mode;
    mode.paper_width = static_cast<int>(std::lround(c.page_width_mm * 10.0));
    mode.paper_length = static_cast<int>(std::lround(c.page_height_mm * 10.0));
    mode.paper_size = c.paper_code;
    mode.orientation = c.orientation;
    mode.scale = c.scale;
    return {c.name, c.driver_name, c.port, mode};
}

DriverInfo2 VirtualPrinterSpooler::get_printer_driver(PrinterHandle handle)
{
    std::lock_guard<std::mutex> lock(d_->mutex);
    const auto it = d_->handles.constFind(handle);
    if (it == d_->handles.constEnd()) {
        throw_invalid_handle();
    }
    const VirtualPrinterConfig &c = d_->printers[it.value()];
    return {c.driver_name, c.driver_path};
}

void VirtualPrinterSpooler::close_printer(PrinterHandle handle)
{
    std::lock_guard<std::mutex> lock(d_->mutex);
    d_->log << QStringLiteral("ClosePrinter");
    if (d_->handles.remove(handle) == 0) {
        throw_invalid_handle();
    }
}

std::optional<FileVersion> VirtualPrinterSpooler::get_file_version_info(const QString &path)
{
    std::lock_guard<std::mutex> lock(d_->mutex);
    for (const VirtualPrinterConfig &c : d_->printers) {
        if (!c.driver_path.isEmpty() && c.driver_path == path) {
            return c.driver_version;
        }
    }
    return std::nullopt;
}

DeviceContext VirtualPrinterSpooler::create_dc()
{
    std::lock_guard<std::mutex> lock(d_->mutex);
    d_->log << QStringLiteral("CreateDC");
    const DeviceContext dc = d_->new_id();
    auto state = std::make_shared<DcState>();
    state->font = d_->stock_font;
    state->pen = d_->stock_pen;
    d_->contexts.insert(dc, state);
    return dc;
}

void VirtualPrinterSpooler::create_printer_dc(DeviceContext dc, const QString &printer_name)
{
    std::lock_guard<std::mutex> lock(d_->mutex);
    d_->log << QStringLiteral("CreatePrinterDC ") + printer_name;
    DcState &state = d_->context(dc);
    const int index = d_->find(printer_name);
    if (index < 0) {
        throw_bad_name();
    }
    state.printer = index;
}

void VirtualPrinterSpooler::delete_dc(DeviceContext dc)
{
    std::lock_guard<std::mutex> lock(d_->mutex);
    d_->log << QStringLiteral("DeleteDC");
    const auto it = d_->contexts.find(dc);
    if (it == d_->contexts.end()) {
        throw_invalid_handle();
    }
    d_->drop_document(*it.value());
    d_->contexts.erase(it);
}

int VirtualPrinterSpooler::get_device_caps(DeviceContext dc, int index)
{
    std::lock_guard<std::mutex> lock(d_->mutex);
    d_->log << QStringLiteral("GetDeviceCaps %1").arg(index);
    const DcState &state = d_->bound(dc);
    const VirtualPrinterConfig &c = d_->config(state);
    if (c.faults.unreported_caps.contains(index)) {
        return 0;
    }
    const VirtualPageGeometry g = page_geometry(c);
    switch (index) {
    case HORZRES:
        return g.horz;
    case VERTRES:
        return g.vert;
    case LOGPIXELSX:
        return c.dpi_x;
    case LOGPIXELSY:
        return c.dpi_y;
    case PHYSICALWIDTH:
        return g.phys_w;
    case PHYSICALHEIGHT:
        return g.phys_h;
    case PHYSICALOFFSETX:
        return g.off_x;
    case PHYSICALOFFSETY:
        return g.off_y;
    default:
        return 0;
    }
}

namespace {

void pause(int delay_ms)
{
    if (delay_ms > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
    }
}

} // namespace

int VirtualPrinterSpooler::start_doc(DeviceContext dc, const QString &doc_name)
{
    int delay = 0;
    int job = 0;
    {
        std::lock_guard<std::mutex> lock(d_->mutex);
        d_->log << QStringLiteral("StartDoc ") + doc_name;
        DcState &state = d_->bound(dc);
        const VirtualPrinterConfig &c = d_->config(state);
        delay = c.faults.delay_ms;
        if (state.doc_open) {
            throw SpoolerError(ERROR_BUSY, QStringLiteral("Документ уже начат."));
        }
        d_->count(d_->counts[state.printer].start_doc, c.faults.fail_start_doc,
                  QStringLiteral("StartDoc"));
        state.doc_open = true;
        state.doc_name = doc_name;
        state.job_id = d_->next_job++;
        state.pages.clear();
        job = state.job_id;
    }
    pause(delay);
    return job;
}

void VirtualPrinterSpooler::start_page(DeviceContext dc)
{
    int delay = 0;
    {
        std::lock_guard<std::mutex> lock(d_->mutex);
        d_->log << QStringLiteral("StartPage");
        DcState &state = d_->bound(dc);
        const VirtualPrinterConfig &c = d_->config(state);
        delay = c.faults.delay_ms;
        if (!state.doc_open || state.page_open) {
            throw SpoolerError(ERROR_INVALID_PARAMETER, QStringLiteral("Страница не начата."));
        }
        d_->count(d_->counts[state.printer].start_page, c.faults.fail_start_page,
                  QStringLiteral("StartPage"));
        const VirtualPageGeometry g = page_geometry(c);
        PageRecord page;
        page.image = QImage(g.phys_w, g.phys_h, QImage::Format_Grayscale8);
        page.image.fill(255);
        state.pages.append(page);
        state.page_open = true;
        state.painter = std::make_unique<QPainter>(&state.pages.back().image);
        state.painter->setRenderHint(QPainter::Antialiasing, false);
        state.painter->setRenderHint(QPainter::TextAntialiasing, false);
        state.painter->translate(g.off_x, g.off_y);
        state.painter->setClipRect(0, 0, g.horz, g.vert);
    }
    pause(delay);
}

void VirtualPrinterSpooler::end_page(DeviceContext dc)
{
    int delay = 0;
    {
        std::lock_guard<std::mutex> lock(d_->mutex);
        d_->log << QStringLiteral("EndPage");
        DcState &state = d_->bound(dc);
        const VirtualPrinterConfig &c = d_->config(state);
        delay = c.faults.delay_ms;
        if (!state.page_open) {
            throw SpoolerError(ERROR_INVALID_PARAMETER, QStringLiteral("Страница не начата."));
        }
        d_->count(d_->counts[state.printer].end_page, c.faults.fail_end_page,
                  QStringLiteral("EndPage"));
        d_->finish_page_painter(state);
        state.page_open = false;
    }
    pause(delay);
}

void VirtualPrinterSpooler::end_doc(DeviceContext dc)
{
    int delay = 0;
    {
        std::lock_guard<std::mutex> lock(d_->mutex);
        d_->log << QStringLiteral("EndDoc");
        DcState &state = d_->bound(dc);
        const VirtualPrinterConfig &c = d_->config(state);
        delay = c.faults.delay_ms;
        if (!state.doc_open) {
            throw SpoolerError(ERROR_INVALID_PARAMETER, QStringLiteral("Документ не начат."));
        }
        d_->count(d_->counts[state.printer].end_doc, c.faults.fail_end_doc,
                  QStringLiteral("EndDoc"));
        if (state.page_open) {
            d_->finish_page_painter(state);
            state.page_open = false;
        }
        d_->write_document(state);
        d_->drop_document(state);
    }
    pause(delay);
}

void VirtualPrinterSpooler::abort_doc(DeviceContext dc)
{
    std::lock_guard<std::mutex> lock(d_->mutex);
    d_->log << QStringLiteral("AbortDoc");
    DcState &state = d_->bound(dc);
    d_->drop_document(state);
}

int VirtualPrinterSpooler::set_bk_mode(DeviceContext dc, int mode)
{
    std::lock_guard<std::mutex> lock(d_->mutex);
    d_->log << QStringLiteral("SetBkMode %1").arg(mode);
    DcState &state = d_->context(dc);
    if (mode != TRANSPARENT && mode != OPAQUE) {
        throw SpoolerError(ERROR_INVALID_PARAMETER, QStringLiteral("Неверный параметр."));
    }
    const int previous = state.bk_mode;
    state.bk_mode = mode;
    return previous;
}

GdiObject VirtualPrinterSpooler::create_font(const LogFont &font)
{
    ObjectRecord record;
    record.kind = ObjectRecord::Font;
    record.log_font = font;
    QFont qf(font.face);
    qf.setStyleStrategy(QFont::NoAntialias);
    qf.setWeight(
        static_cast<QFont::Weight>(std::clamp(font.weight > 0 ? font.weight : 400, 1, 1000)));
    // A positive GDI height is the whole character cell (ascent plus descent).
    if (font.height > 0) {
        QFont probe = qf;
        probe.setPixelSize(1000);
        const QFontMetricsF pm(probe);
        const double cell = pm.ascent() + pm.descent();
        qf.setPixelSize(std::max(1, static_cast<int>(std::lround(font.height * 1000.0 / cell))));
    } else {
        qf.setPixelSize(font.height < 0 ? -font.height : 16);
    }
    if (font.width > 0) {
        const double natural = QFontMetricsF(qf).averageCharWidth();
        if (natural > 0.0) {
            qf.setStretch(
                std::clamp(static_cast<int>(std::lround(font.width * 100.0 / natural)), 1, 4000));
        }
    }
    record.qfont = qf;
    record.ascent = QFontMetricsF(qf).ascent();

    std::lock_guard<std::mutex> lock(d_->mutex);
    const GdiObject id = d_->new_id();
    d_->log << QStringLiteral("CreateFont %1 %2 h=%3 w=%4 esc=%5 orient=%6 weight=%7")
                   .arg(id)
                   .arg(font.face)
                   .arg(font.height)
                   .arg(font.width)
                   .arg(font.escapement)
                   .arg(font.orientation)
                   .arg(font.weight);
    d_->objects.insert(id, record);
    return id;
}

GdiObject VirtualPrinterSpooler::create_pen(int style, int width, std::uint32_t color)
{
    std::lock_guard<std::mutex> lock(d_->mutex);
    if (style != PS_SOLID || color != 0) {
        throw SpoolerError(ERROR_INVALID_PARAMETER, QStringLiteral("Неверный параметр."));
    }
    ObjectRecord record;
    record.kind = ObjectRecord::Pen;
    record.pen_width = width;
    const GdiObject id = d_->new_id();
    d_->log << QStringLiteral("CreatePen %1 %2").arg(id).arg(width);
    d_->objects.insert(id, record);
    return id;
}

GdiObject VirtualPrinterSpooler::select_object(DeviceContext dc, GdiObject object)
{
    std::lock_guard<std::mutex> lock(d_->mutex);
    d_->log << QStringLiteral("SelectObject %1").arg(object);
    DcState &state = d_->context(dc);
    const auto it = d_->objects.constFind(object);
    if (it == d_->objects.constEnd()) {
        throw_invalid_handle();
    }
    GdiObject &slot = it->kind == ObjectRecord::Font ? state.font : state.pen;
    const GdiObject previous = slot;
    slot = object;
    return previous;
}

void VirtualPrinterSpooler::delete_object(GdiObject object)
{
    std::lock_guard<std::mutex> lock(d_->mutex);
    d_->log << QStringLiteral("DeleteObject %1").arg(object);
    const auto it = d_->objects.find(object);
    if (it == d_->objects.end()) {
        throw_invalid_handle();
    }
    if (it->stock) {
        return;
    }
    for (const std::shared_ptr<DcState> &state : std::as_const(d_->contexts)) {
        if (state->font == object || state->pen == object) {
            throw SpoolerError(ERROR_BUSY, QStringLiteral("Объект выбран в контекст устройства."));
        }
    }
    d_->objects.erase(it);
}

void VirtualPrinterSpooler::text_out(DeviceContext dc, int x, int y, const QString &text)
{
    std::lock_guard<std::mutex> lock(d_->mutex);
    d_->log << QStringLiteral("TextOut %1 %2 %3").arg(x).arg(y).arg(text);
    DcState &state = d_->bound(dc);
    if (!state.page_open || !state.painter) {
        throw SpoolerError(ERROR_INVALID_PARAMETER, QStringLiteral("Страница не начата."));
    }
    const ObjectRecord &font = d_->objects[state.font];
    QPainter &p = *state.painter;
    p.save();
    p.translate(x, y);
    if (font.log_font.escapement != 0) {
        p.rotate(-font.log_font.escapement / 10.0);
    }
    p.setFont(font.qfont);
    if (state.bk_mode == OPAQUE) {
        const QFontMetricsF m(font.qfont);
        p.fillRect(QRectF(0, 0, m.horizontalAdvance(text), m.height()), Qt::white);
    }
    p.setPen(Qt::black);
    p.drawText(QPointF(0, font.ascent), text);
    p.restore();

    QJsonObject op;
    op[QStringLiteral("x")] = x;
    op[QStringLiteral("y")] = y;
    op[QStringLiteral("text")] = text;
    op[QStringLiteral("face")] = font.log_font.face;
    op[QStringLiteral("height")] = font.log_font.height;
    op[QStringLiteral("weight")] = font.log_font.weight;
    op[QStringLiteral("width")] = font.log_font.width;
    op[QStringLiteral("escapement")] = font.log_font.escapement;
    state.pages.back().texts.append(op);
}

QSize VirtualPrinterSpooler::get_text_extent(DeviceContext dc, const QString &text)
{
    std::lock_guard<std::mutex> lock(d_->mutex);
    d_->log << QStringLiteral("GetTextExtent ") + text;
    const DcState &state = d_->bound(dc);
    const ObjectRecord &font = d_->objects[state.font];
    const QFontMetricsF m(font.qfont);
    const int height =
        font.log_font.height > 0 ? font.log_font.height : static_cast<int>(std::ceil(m.height()));
    return QSize(static_cast<int>(std::lround(m.horizontalAdvance(text))), height);
}

void VirtualPrinterSpooler::move_to(DeviceContext dc, int x, int y)
{
    std::lock_guard<std::mutex> lock(d_->mutex);
    d_->log << QStringLiteral("MoveToEx %1 %2").arg(x).arg(y);
    d_->bound(dc).position = QPoint(x, y);
}

void VirtualPrinterSpooler::line_to(DeviceContext dc, int x, int y)
{
    std::lock_guard<std::mutex> lock(d_->mutex);
    d_->log << QStringLiteral("LineTo %1 %2").arg(x).arg(y);
    DcState &state = d_->bound(dc);
    if (!state.page_open || !state.painter) {
        throw SpoolerError(ERROR_INVALID_PARAMETER, QStringLiteral("Страница не начата."));
    }
    const ObjectRecord &pen = d_->objects[state.pen];
    QPen qpen(Qt::black);
    qpen.setWidth(std::max(1, pen.pen_width));
    qpen.setCapStyle(pen.pen_width > 1 ? Qt::RoundCap : Qt::SquareCap);
    state.painter->setPen(qpen);
    state.painter->drawLine(state.position, QPoint(x, y));
    state.position = QPoint(x, y);
}

void VirtualPrinterSpooler::set_faults(const QString &printer_name, const VirtualFaults &faults)
{
    std::lock_guard<std::mutex> lock(d_->mutex);
    for (int i = 0; i < d_->printers.size(); ++i) {
        if (d_->printers[i].name == printer_name) {
            d_->printers[i].faults = faults;
            d_->counts[i] = CallCounts{};
        }
    }
}

QStringList VirtualPrinterSpooler::call_log() const
{
    std::lock_guard<std::mutex> lock(d_->mutex);
    return d_->log.entries;
}

void VirtualPrinterSpooler::clear_call_log()
{
    std::lock_guard<std::mutex> lock(d_->mutex);
    d_->log.clear();
}

int VirtualPrinterSpooler::live_objects() const
{
    std::lock_guard<std::mutex> lock(d_->mutex);
    int n = 0;
    for (const ObjectRecord &object : std::as_const(d_->objects)) {
        n += object.stock ? 0 : 1;
    }
    return n;
}

int VirtualPrinterSpooler::open_contexts() const
{
    std::lock_guard<std::mutex> lock(d_->mutex);
    return static_cast<int>(d_->contexts.size());
}

int VirtualPrinterSpooler::open_handles() const
{
    std::lock_guard<std::mutex> lock(d_->mutex);
    return static_cast<int>(d_->handles.size());
}

QString VirtualPrinterSpooler::output_folder(const QString &printer_name) const
{
    std::lock_guard<std::mutex> lock(d_->mutex);
    for (const VirtualPrinterConfig &c : d_->printers) {
        if (c.name == printer_name) {
            return d_->folder_for(c);
        }
    }
    VirtualPrinterConfig unknown;
    unknown.name = printer_name;
    return d_->folder_for(unknown);
}

} // namespace km::platform
