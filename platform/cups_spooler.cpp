#include "platform/cups_spooler.h"

#include <QElapsedTimer>
#include <QFile>
#include <QHash>
#include <QRegularExpression>
#include <QSize>

#include <cups/cups.h>
#include <cups/ppd.h>
#include <cups/raster.h>

#include <cmath>
#include <cstring>
#include <condition_variable>
#include <atomic>
#include <future>
#include <mutex>
#include <thread>

namespace km::platform {

namespace {

const char *const JOB_NAME = "Kemri Label";

struct HttpClose
{
    void operator()(http_t *http) const { httpClose(http); }
};
using Http = std::unique_ptr<http_t, HttpClose>;

struct DestFree
{
    void operator()(cups_dest_t *dest) const { cupsFreeDests(1, dest); }
};
using Dest = std::unique_ptr<cups_dest_t, DestFree>;

struct InfoFree
{
    void operator()(cups_dinfo_t *info) const { cupsFreeDestInfo(info); }
};
using DestInfo = std::unique_ptr<cups_dinfo_t, InfoFree>;

QString server_name()
{
    return QString::fromUtf8(cupsServer());
}

// One call's connection to the server, with the time-out on connecting and on every read.
// A timer runs from the connection on, so a failed call can tell a time-out from a refusal.
class Connection
{
public:
    explicit Connection(int timeout_ms)
        : timeout_ms_(timeout_ms)
    {
        timer_.start();
        start_watchdog();
        http_t *http = httpConnect2(cupsServer(), ippPort(), nullptr, AF_UNSPEC, cupsEncryption(),
                                    1, timeout_ms, nullptr);
        if (!http) {
            stop_watchdog();
            throw SpoolerError(
                timed_out() ? ERROR_TIMEOUT : RPC_S_SERVER_UNAVAILABLE,
                QStringLiteral("Сервер печати CUPS (%1) недоступен: %2")
                    .arg(server_name(), QString::fromLocal8Bit(std::strerror(errno))));
        }
        // Returning 0 from the callback gives the call up once the time-out has passed.
        httpSetTimeout(
            http, timeout_ms / 1000.0, [](http_t *, void *) { return 0; }, nullptr);
        std::lock_guard<std::mutex> lock(watch_mutex_);
        http_.reset(http);
    }

    ~Connection() { stop_watchdog(); }
    Q_DISABLE_COPY_MOVE(Connection)

    http_t *get() const { return http_.get(); }
    bool timed_out() const { return timer_.elapsed() >= timeout_ms_ * 9 / 10; }

    // The failure of the call just made, in CUPS's own words.
    [[noreturn]] void fail(const QString &what) const
    {
        const QString cups_text = QString::fromUtf8(cupsLastErrorString());
        if (timed_out()) {
            throw SpoolerError(ERROR_TIMEOUT,
                               QStringLiteral("%1: сервер печати CUPS (%2) не ответил за %3 с")
                                   .arg(what, server_name())
                                   .arg(timeout_ms_ / 1000.0));
        }
        const ipp_status_t status = cupsLastError();
        int code = ERROR_INVALID_PARAMETER;
        if (status == IPP_STATUS_ERROR_NOT_ACCEPTING_JOBS) {
            code = ERROR_NOT_READY;
        } else if (status == IPP_STATUS_ERROR_NOT_FOUND) {
            code = ERROR_INVALID_PRINTER_NAME;
        } else if (status == IPP_STATUS_ERROR_SERVICE_UNAVAILABLE
                   || status == IPP_STATUS_ERROR_INTERNAL) {
            code = RPC_S_SERVER_UNAVAILABLE;
        }
        throw SpoolerError(code, QStringLiteral("%1: %2").arg(what, cups_text));
    }

    // The queue of that name (letter case ignored), or null when the server has none.
    Dest find_dest(const QString &name) const
    {
        cups_dest_t *dest = cupsGetNamedDest(get(), name.toUtf8().constData(), nullptr);
        if (dest) {
            return Dest(dest);
        }
        const ipp_status_t status = cupsLastError();
        if (!timed_out()
            && (status <= IPP_STATUS_OK_CONFLICTING || status == IPP_STATUS_ERROR_NOT_FOUND)) {
            return nullptr;
        }
        fail(QStringLiteral("Очередь %1").arg(name));
    }

    Dest dest(const QString &name) const
    {
        Dest found = find_dest(name);
        if (!found) {
            throw SpoolerError(ERROR_INVALID_PRINTER_NAME,
                               QStringLiteral("Очереди печати %1 нет на сервере CUPS (%2).")
                                   .arg(name, server_name()));
        }
        return found;
    }

private:
    // libcups's own time-out does not cover every wait of every call (a frozen server held a
    // look-up for 122 s): past the deadline the connection is shut down, which ends any
    // read or write on it at once.
    void start_watchdog()
    {
        watchdog_ = std::thread([this] {
            std::unique_lock<std::mutex> lock(watch_mutex_);
            if (!watch_.wait_for(lock, std::chrono::milliseconds(timeout_ms_),
                                 [this] { return done_; })
                && http_) {
                httpShutdown(http_.get());
            }
        });
    }

    void stop_watchdog()
    {
        {
            std::lock_guard<std::mutex> lock(watch_mutex_);
            done_ = true;
        }
        watch_.notify_all();
        if (watchdog_.joinable()) {
            watchdog_.join();
        }
    }

    int timeout_ms_;
    QElapsedTimer timer_;
    std::mutex watch_mutex_;
    std::condition_variable watch_;
    bool done_ = false;
    std::thread watchdog_;
    Http http_;
};

// Runs one whole CUPS operation on a thread of its own and waits for it at most a little past
// the time-out. libcups retries a request on a fresh connection of its own when one fails, so a
// frozen server could hold a call for minutes whatever the connection's time-out: past the
// deadline the caller gets the time-out error and the thread is left to finish by itself (it
// owns everything it uses).
template<typename Fn> auto with_deadline(int timeout_ms, Fn fn) -> decltype(fn())
{
    using Result = decltype(fn());
    auto task = std::make_shared<std::packaged_task<Result()>>(std::move(fn));
    std::future<Result> result = task->get_future();
    std::thread([task] { (*task)(); }).detach();
    if (result.wait_for(std::chrono::milliseconds(timeout_ms + 500)) != std::future_status::ready) {
        throw SpoolerError(ERROR_TIMEOUT,
                           QStringLiteral("Сервер печати CUPS (%1) не ответил за %2 с")
                               .arg(server_name())
                               .arg(timeout_ms / 1000.0));
    }
    return result.get();
}

QString option(const cups_dest_t *dest, const char *name)
{
    const char *value = cupsGetOption(name, dest->num_options, dest->options);
    return value ? QString::fromUtf8(value) : QString();
}

int hmm_to_dots(int hundredths_mm, int dpi)
{
    return static_cast<int>(std::lround(hundredths_mm * dpi / 2540.0));
}

// The size a PWG media name gives, in hundredths of a millimetre: a known name, or the
// dimensions a self-describing name ends with (custom_58x40mm_58x40mm, oe_2x1in).
std::optional<QSize> size_of_media_name(const char *name)
{
    if (!name) {
        return std::nullopt;
    }
    if (pwg_media_t *pwg = pwgMediaForPWG(name); pwg && pwg->width > 0 && pwg->length > 0) {
        return QSize(pwg->width, pwg->length);
    }
    static const QRegularExpression dims(
        QStringLiteral("_(\\d+(?:\\.\\d+)?)x(\\d+(?:\\.\\d+)?)(mm|in)$"));
    const QRegularExpressionMatch m = dims.match(QString::fromUtf8(name));
    if (!m.hasMatch()) {
        return std::nullopt;
    }
    const double unit = m.captured(3) == QLatin1String("in") ? 2540.0 : 100.0;
    const int w = static_cast<int>(std::lround(m.captured(1).toDouble() * unit));
    const int h = static_cast<int>(std::lround(m.captured(2).toDouble() * unit));
    return w > 0 && h > 0 ? std::optional<QSize>(QSize(w, h)) : std::nullopt;
}

// The queue's default label with its margins. A driver queue's default can be a size of its
// own (custom_58x40mm_58x40mm) that libcups's default look-up passes over for the first size
// it lists, so the default's dimensions are taken from its name and its margins looked up by
// size; libcups's own answer serves where the default names no size.
std::optional<cups_size_t>
default_media(const Connection &connection, cups_dest_t *dest, cups_dinfo_t *info)
{
    cups_size_t size{};
    ipp_attribute_t *media = cupsFindDestDefault(connection.get(), dest, info, "media");
    const char *keyword = media ? ippGetString(media, 0, nullptr) : nullptr;
    const char *chosen = cupsGetOption("media", dest->num_options, dest->options);
    if (const std::optional<QSize> named = size_of_media_name(chosen ? chosen : keyword)) {
        // A custom size can come back as the whole custom range: only a match keeps its
        // margins.
        if (cupsGetDestMediaBySize(connection.get(), dest, info, named->width(), named->height(),
                                   CUPS_MEDIA_FLAGS_DEFAULT, &size)
            && std::abs(size.width - named->width()) <= 100
            && std::abs(size.length - named->height()) <= 100) {
            return size;
        }
        size = cups_size_t{};
        size.width = named->width();
        size.length = named->height();
        return size;
    }
    if (cupsGetDestMediaDefault(connection.get(), dest, info, CUPS_MEDIA_FLAGS_DEFAULT, &size)
        && size.width > 0 && size.length > 0) {
        return size;
    }
    return std::nullopt;
}

// What the queue reports of its page, and how to send it pages.
struct QueueFacts
{
    PageFormat reported;              // 0 where the queue reports nothing
    std::optional<cups_size_t> media; // its default label media
    CupsRasterFormat format = CupsRasterFormat::None;
};

// The queue's PPD, or empty for a queue without one (raw). cupsGetPPD3 is the one call that
// gives a queue's PPD through our own connection.
QByteArray queue_ppd(const Connection &connection, const QString &name)
{
    char path[1024] = "";
    time_t modtime = 0;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    const http_status_t status =
        cupsGetPPD3(connection.get(), name.toUtf8().constData(), &modtime, path, sizeof path);
#pragma GCC diagnostic pop
    if (status == HTTP_STATUS_NOT_FOUND) {
        return QByteArray();
    }
    if (status != HTTP_STATUS_OK) {
        connection.fail(QStringLiteral("Описание принтера %1").arg(name));
    }
    QFile file(QFile::decodeName(path));
    QByteArray text;
    if (file.open(QIODevice::ReadOnly)) {
        text = file.readAll();
    }
    file.remove();
    return text;
}

QueueFacts queue_facts(const Connection &connection, cups_dest_t *dest, const QString &name)
{
    QueueFacts facts;
    const DestInfo info(cupsCopyDestInfo(connection.get(), dest));
    if (info) {
        ipp_attribute_t *resolution =
            cupsFindDestDefault(connection.get(), dest, info.get(), "printer-resolution");
        if (resolution && ippGetCount(resolution) > 0) {
            int yres = 0;
            ipp_res_t units = IPP_RES_PER_INCH;
            int xres = ippGetResolution(resolution, 0, &yres, &units);
            if (units == IPP_RES_PER_CM) {
                xres = static_cast<int>(std::lround(xres * 2.54));
                yres = static_cast<int>(std::lround(yres * 2.54));
            }
            facts.reported.dpi_x = std::max(0, xres);
            facts.reported.dpi_y = std::max(0, yres);
        }
        facts.media = default_media(connection, dest, info.get());
    }
    if (facts.media && facts.reported.dpi_x > 0 && facts.reported.dpi_y > 0) {
        const cups_size_t &m = *facts.media;
        PageFormat &f = facts.reported;
        f.phys_w = hmm_to_dots(m.width, f.dpi_x);
        f.phys_h = hmm_to_dots(m.length, f.dpi_y);
        f.off_x = hmm_to_dots(m.left, f.dpi_x);
        f.off_y = hmm_to_dots(m.top, f.dpi_y);
        f.horz = std::max(0, f.phys_w - f.off_x - hmm_to_dots(m.right, f.dpi_x));
        f.vert = std::max(0, f.phys_h - f.off_y - hmm_to_dots(m.bottom, f.dpi_y));
    }
    facts.format = raster_format_for_ppd(queue_ppd(connection, name));
    return facts;
}

// The page the raster model draws on: the queue's own, or where it reports none, the label
// the virtual printer has (58x40 mm) at the resolution the page geometry falls back to.
PageFormat drawing_format(const PageFormat &reported)
{
    if (reported.phys_w > 0 && reported.phys_h > 0 && reported.horz > 0 && reported.vert > 0) {
        return reported;
    }
    PageFormat f = page_format(VirtualPrinterConfig{});
    if (reported.dpi_x > 0 && reported.dpi_y > 0) {
        VirtualPrinterConfig c;
        c.dpi_x = reported.dpi_x;
        c.dpi_y = reported.dpi_y;
        f = page_format(c);
    }
    return f;
}

ssize_t write_request(void *http, unsigned char *buffer, size_t length)
{
    const http_status_t status = cupsWriteRequestData(
        static_cast<http_t *>(http), reinterpret_cast<const char *>(buffer), length);
    return status == HTTP_STATUS_CONTINUE ? static_cast<ssize_t>(length) : -1;
}

// A page header for 1-bit black pages of the image's size. PWG raster as IPP Everywhere
// printers take it; CUPS raster as the label drivers (rastertolabel) read it.
cups_page_header2_t
page_header(CupsRasterFormat format, const QImage &image, int dpi_x, int dpi_y, int total_pages)
{
    cups_page_header2_t h;
    std::memset(&h, 0, sizeof h);
    const int width_hmm = static_cast<int>(std::lround(image.width() * 2540.0 / dpi_x));
    const int length_hmm = static_cast<int>(std::lround(image.height() * 2540.0 / dpi_y));
    if (format == CupsRasterFormat::Pwg) {
        pwg_media_t *media = pwgMediaForSize(width_hmm, length_hmm);
        cupsRasterInitPWGHeader(&h, media, "black_1", dpi_x, dpi_y, "one-sided", nullptr);
        h.cupsInteger[CUPS_RASTER_PWG_TotalPageCount] = static_cast<unsigned>(total_pages);
    } else {
        h.cupsBitsPerColor = 1;
        h.cupsBitsPerPixel = 1;
        h.cupsColorOrder = CUPS_ORDER_CHUNKED;
        h.cupsColorSpace = CUPS_CSPACE_K;
        h.cupsNumColors = 1;
        h.NumCopies = 1;
        h.HWResolution[0] = static_cast<unsigned>(dpi_x);
        h.HWResolution[1] = static_cast<unsigned>(dpi_y);
        h.PageSize[0] = static_cast<unsigned>(std::lround(image.width() * 72.0 / dpi_x));
        h.PageSize[1] = static_cast<unsigned>(std::lround(image.height() * 72.0 / dpi_y));
        h.ImagingBoundingBox[2] = h.PageSize[0];
        h.ImagingBoundingBox[3] = h.PageSize[1];
        h.cupsPageSize[0] = static_cast<float>(image.width() * 72.0 / dpi_x);
        h.cupsPageSize[1] = static_cast<float>(image.height() * 72.0 / dpi_y);
    }
    // The initialiser rounds the media to whole dots downwards (464x320 would become
    // 463x319): the page is exactly the image.
    h.cupsWidth = static_cast<unsigned>(image.width());
    h.cupsHeight = static_cast<unsigned>(image.height());
    h.cupsBytesPerLine = static_cast<unsigned>((image.width() + 7) / 8);
    return h;
}

class CupsDevice final : public RasterDevice
{
public:
    CupsDevice(QString queue, QueueFacts facts, int timeout_ms)
        : queue_(std::move(queue))
        , facts_(std::move(facts))
        , drawing_(drawing_format(facts_.reported))
        , timeout_ms_(timeout_ms)
    {
    }

    PageFormat format() const override { return drawing_; }
    int device_caps(int index) const override { return page_format_caps(facts_.reported, index); }

    void on_start_doc() override
    {
        if (facts_.format == CupsRasterFormat::None) {
            throw SpoolerError(ERROR_UNSUPPORTED_FORMAT,
                               QStringLiteral("Очередь %1 не принимает растр, который печатается "
                                              "точка в точку (PWG или CUPS raster).")
                                   .arg(queue_));
        }
    }

    void deliver(const RasterDocument &document) override
    {
        const auto self = std::make_shared<const CupsDevice>(*this);
        const auto pages = std::make_shared<const RasterDocument>(document);
        // Once the caller has been told of a time-out, the label is a print error: the thread
        // left behind must not print it after all.
        const auto abandoned = std::make_shared<std::atomic<bool>>(false);
        try {
            with_deadline(timeout_ms_,
                          [self, pages, abandoned] { self->send(*pages, *abandoned); });
        } catch (const SpoolerError &e) {
            if (e.code() == ERROR_TIMEOUT) {
                *abandoned = true;
            }
            throw;
        }
    }

private:
    void send(const RasterDocument &document, const std::atomic<bool> &abandoned) const
    {
        const Connection connection(timeout_ms_);
        const Dest dest = connection.dest(queue_);
        const DestInfo info(cupsCopyDestInfo(connection.get(), dest.get()));
        if (!info) {
            connection.fail(QStringLiteral("Очередь %1").arg(queue_));
        }
        const QByteArray title =
            document.name.isEmpty() ? QByteArray(JOB_NAME) : document.name.toUtf8();
        int job_id = 0;
        if (abandoned) {
            return;
        }
        if (cupsCreateDestJob(connection.get(), dest.get(), info.get(), &job_id, title.constData(),
                              0, nullptr)
            > IPP_STATUS_OK_CONFLICTING) {
            connection.fail(QStringLiteral("Задание на %1").arg(queue_));
        }
        try {
            send_pages(connection, dest.get(), info.get(), job_id, title, document);
            if (abandoned) {
                throw SpoolerError(ERROR_TIMEOUT, QStringLiteral("abandoned"));
            }
        } catch (...) {
            // No half document stays in the queue.
            cupsCancelDestJob(connection.get(), dest.get(), job_id);
            throw;
        }
    }

    void send_pages(const Connection &connection,
                    cups_dest_t *dest,
                    cups_dinfo_t *info,
                    int job_id,
                    const QByteArray &title,
                    const RasterDocument &document) const
    {
        const bool pwg = facts_.format == CupsRasterFormat::Pwg;
        const char *mime = pwg ? "image/pwg-raster" : "application/vnd.cups-raster";
        if (cupsStartDestDocument(connection.get(), dest, info, job_id, title.constData(), mime, 0,
                                  nullptr, 1)
            != HTTP_STATUS_CONTINUE) {
            connection.fail(QStringLiteral("Документ на %1").arg(queue_));
        }
        cups_raster_t *raster = cupsRasterOpenIO(write_request, connection.get(),
                                                 pwg ? CUPS_RASTER_WRITE_PWG : CUPS_RASTER_WRITE);
        if (!raster) {
            connection.fail(QStringLiteral("Растр для %1").arg(queue_));
        }
        bool written = true;
        for (const RasterPage &page : document.pages) {
            cups_page_header2_t header =
                page_header(facts_.format, page.image, drawing_.dpi_x, drawing_.dpi_y,
                            static_cast<int>(document.pages.size()));
            written = written && cupsRasterWriteHeader2(raster, &header);
            QByteArray row(static_cast<int>(header.cupsBytesPerLine), '\0');
            for (int y = 0; written && y < page.image.height(); ++y) {
                row.fill('\0');
                const uchar *grey = page.image.constScanLine(y);
                for (int x = 0; x < page.image.width(); ++x) {
                    // 1 is black: the page is drawn without antialiasing, so every dot is
                    // either white or black.
                    if (grey[x] < 128) {
                        row[x / 8] = static_cast<char>(row[x / 8] | (0x80 >> (x % 8)));
                    }
                }
                written = cupsRasterWritePixels(raster, reinterpret_cast<uchar *>(row.data()),
                                                header.cupsBytesPerLine)
                          == header.cupsBytesPerLine;
            }
        }
        cupsRasterClose(raster);
        if (!written) {
            connection.fail(QStringLiteral("Передача страниц на %1").arg(queue_));
        }
        if (cupsFinishDestDocument(connection.get(), dest, info) > IPP_STATUS_OK_CONFLICTING) {
            connection.fail(QStringLiteral("Документ на %1").arg(queue_));
        }
    }

    const QString queue_;
    const QueueFacts facts_;
    const PageFormat drawing_;
    const int timeout_ms_;
};

} // namespace

CupsRasterFormat raster_format_for_ppd(const QByteArray &ppd_text)
{
    if (ppd_text.isEmpty()) {
        return CupsRasterFormat::Pwg;
    }
    bool pwg = false;
    bool cups = false;
    for (QByteArray line : ppd_text.split('\n')) {
        line = line.trimmed();
        QByteArray rest;
        if (line.startsWith("*cupsFilter2:")) {
            rest = line.mid(13);
        } else if (line.startsWith("*cupsFilter:")) {
            rest = line.mid(12);
        } else {
            continue;
        }
        rest = rest.trimmed();
        if (rest.startsWith('"')) {
            rest = rest.mid(1);
        }
        const QByteArray source = rest.split(' ').value(0);
        pwg = pwg || source == "image/pwg-raster";
        cups = cups || source == "application/vnd.cups-raster";
    }
    return pwg ? CupsRasterFormat::Pwg : cups ? CupsRasterFormat::Cups : CupsRasterFormat::None;
}

struct CupsSpooler::Impl
{
    int timeout_ms = CUPS_TIMEOUT_MS;
    std::unique_ptr<VirtualPrinterSpooler> virtual_printers;
    std::mutex mutex;
    // A handle is a CUPS queue's name, or a handle of the virtual printers.
    struct Handle
    {
        QString queue;
        PrinterHandle virtual_handle = 0;
    };
    QHash<PrinterHandle, Handle> handles;

    Handle handle(PrinterHandle h)
    {
        std::lock_guard<std::mutex> lock(mutex);
        const auto it = handles.constFind(h);
        if (it == handles.constEnd()) {
            throw SpoolerError(ERROR_INVALID_HANDLE, QStringLiteral("Неверный дескриптор."));
        }
        return it.value();
    }

    bool is_virtual(const QString &name) const
    {
        return virtual_printers->enum_printers().contains(name, Qt::CaseInsensitive);
    }
};

namespace {

// The declared virtual printers, and the built-in one always last.
QList<VirtualPrinterConfig> with_builtin_last(QList<VirtualPrinterConfig> printers)
{
    const bool has_builtin = std::any_of(printers.begin(), printers.end(), [](const auto &c) {
        return c.name.compare(VIRTUAL_PRINTER_NAME, Qt::CaseInsensitive) == 0;
    });
    if (!has_builtin) {
        printers.append(VirtualPrinterConfig{});
    }
    return printers;
}

} // namespace

CupsSpooler::CupsSpooler(int timeout_ms)
    : CupsSpooler(VirtualPrinterSpooler::declared_printers(), timeout_ms)
{
}

CupsSpooler::CupsSpooler(QList<VirtualPrinterConfig> virtual_printers, int timeout_ms)
    : d_(std::make_unique<Impl>())
{
    d_->timeout_ms = timeout_ms;
    d_->virtual_printers =
        std::make_unique<VirtualPrinterSpooler>(with_builtin_last(std::move(virtual_printers)));
}

CupsSpooler::~CupsSpooler() = default;

VirtualPrinterSpooler &CupsSpooler::virtual_printers()
{
    return *d_->virtual_printers;
}

QStringList CupsSpooler::enum_printers()
{
    QStringList names;
    try {
        const int timeout_ms = d_->timeout_ms;
        names = with_deadline(timeout_ms, [timeout_ms] {
            const Connection connection(timeout_ms);
            QStringList queues;
            cups_dest_t *dests = nullptr;
            const int count = cupsGetDests2(connection.get(), &dests);
            for (int i = 0; i < count; ++i) {
                if (!dests[i].instance) {
                    queues << QString::fromUtf8(dests[i].name);
                }
            }
            cupsFreeDests(count, dests);
            return queues;
        });
    } catch (const SpoolerError &) {
        // No server: the virtual printers are still there.
    }
    return names + d_->virtual_printers->enum_printers();
}

PrinterHandle CupsSpooler::open_printer(const QString &name)
{
    note(QStringLiteral("OpenPrinter ") + name);
    Impl::Handle handle;
    try {
        const int timeout_ms = d_->timeout_ms;
        handle.queue = with_deadline(timeout_ms, [timeout_ms, name] {
            const Connection connection(timeout_ms);
            const Dest dest = connection.find_dest(name);
            return dest ? QString::fromUtf8(dest->name) : QString();
        });
    } catch (const SpoolerError &) {
        // A virtual printer prints without the server.
        if (!d_->is_virtual(name)) {
            throw;
        }
    }
    if (handle.queue.isEmpty()) {
        handle.virtual_handle = d_->virtual_printers->open_printer(name);
    }
    const PrinterHandle id = new_id();
    std::lock_guard<std::mutex> lock(d_->mutex);
    d_->handles.insert(id, handle);
    return id;
}

PrinterInfo2 CupsSpooler::get_printer(PrinterHandle handle)
{
    const Impl::Handle h = d_->handle(handle);
    if (h.queue.isEmpty()) {
        return d_->virtual_printers->get_printer(h.virtual_handle);
    }
    const int timeout_ms = d_->timeout_ms;
    return with_deadline(timeout_ms, [timeout_ms, queue = h.queue] {
        const Connection connection(timeout_ms);
        const Dest dest = connection.dest(queue);
        PrinterInfo2 info;
        info.printer_name = queue;
        info.driver_name = option(dest.get(), "printer-make-and-model");
        info.port_name = option(dest.get(), "device-uri");
        const DestInfo dinfo(cupsCopyDestInfo(connection.get(), dest.get()));
        const std::optional<cups_size_t> size =
            dinfo ? default_media(connection, dest.get(), dinfo.get()) : std::nullopt;
        if (size) {
            DevMode mode;
            // Hundredths of a millimetre to the device mode's tenths.
            mode.paper_width = static_cast<int>(std::lround(size->width / 10.0));
            mode.paper_length = static_cast<int>(std::lround(size->length / 10.0));
            info.dev_mode = mode;
        }
        return info;
    });
}

DriverInfo2 CupsSpooler::get_printer_driver(PrinterHandle handle)
{
    const Impl::Handle h = d_->handle(handle);
    if (h.queue.isEmpty()) {
        return d_->virtual_printers->get_printer_driver(h.virtual_handle);
    }
    const int timeout_ms = d_->timeout_ms;
    return with_deadline(timeout_ms, [timeout_ms, queue = h.queue] {
        const Connection connection(timeout_ms);
        const Dest dest = connection.dest(queue);
        // A CUPS driver is no file with a version resource: no path, so the version reads N/A.
        return DriverInfo2{option(dest.get(), "printer-make-and-model"), QString()};
    });
}

void CupsSpooler::close_printer(PrinterHandle handle)
{
    note(QStringLiteral("ClosePrinter"));
    Impl::Handle h;
    {
        std::lock_guard<std::mutex> lock(d_->mutex);
        const auto it = d_->handles.find(handle);
        if (it == d_->handles.end()) {
            throw SpoolerError(ERROR_INVALID_HANDLE, QStringLiteral("Неверный дескриптор."));
        }
        h = it.value();
        d_->handles.erase(it);
    }
    if (h.queue.isEmpty()) {
        d_->virtual_printers->close_printer(h.virtual_handle);
    }
}

std::optional<FileVersion> CupsSpooler::get_file_version_info(const QString &path)
{
    return d_->virtual_printers->get_file_version_info(path);
}

std::shared_ptr<RasterDevice> CupsSpooler::find_device(const QString &name)
{
    try {
        const int timeout_ms = d_->timeout_ms;
        std::shared_ptr<RasterDevice> device =
            with_deadline(timeout_ms, [timeout_ms, name]() -> std::shared_ptr<RasterDevice> {
                const Connection connection(timeout_ms);
                const Dest dest = connection.find_dest(name);
                if (!dest) {
                    return nullptr;
                }
                const QString queue = QString::fromUtf8(dest->name);
                return std::make_shared<CupsDevice>(
                    queue, queue_facts(connection, dest.get(), queue), timeout_ms);
            });
        if (device) {
            return device;
        }
    } catch (const SpoolerError &) {
        if (!d_->is_virtual(name)) {
            throw;
        }
    }
    return d_->virtual_printers->printer_device(name);
}

} // namespace km::platform
