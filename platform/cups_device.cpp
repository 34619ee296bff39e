#include "platform/cups_device.h"

#include <QImage>

#include <cups/raster.h>

#include <atomic>
#include <cmath>

namespace km::platform::cups_io {

namespace {

const char *const JOB_NAME = "Kemri Label";

// The page the raster model draws on: the queue's own, or where it reports none, the label
// the virtual printer has (58x40 mm) at the resolution the page geometry falls back to.
PageFormat drawing_format(const PageFormat &reported)
{
    // A partly reported page counts as none: a width of 464 with a height of 0 goes to the
    // fallback.
    if (reported.phys_w > 0 && reported.phys_h > 0 && reported.horz > 0 && reported.vert > 0) {
        return reported;
    }
    PageFormat f = page_format(VirtualPrinterConfig{});
    // A queue that gives its resolution but no label keeps that resolution; only the label size is
    // made up. One axis alone is not enough.
    if (reported.dpi_x > 0 && reported.dpi_y > 0) {
        VirtualPrinterConfig c;
        c.dpi_x = reported.dpi_x;
        c.dpi_y = reported.dpi_y;
        f = page_format(c);
    }
    return f;
}

// The raster writer's output callback; http is the context given to cupsRasterOpenIO. Any status
// but CONTINUE means the server no longer takes data, and -1 makes the raster write fail, which
// send_pages() sees as a short count.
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
    // Hundredths of a millimetre, the unit of pwgMediaForSize: 464x320 dots at 203 dpi give
    // 5806x4004.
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
        // Points, 72 to the inch: 464 dots at 203 dpi are 164.57, stored here as 165, while
        // cupsPageSize below keeps the fraction.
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
    // Rounded up to whole bytes: 464 dots take 58 bytes, 465 take 59.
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
    // Works from the queue's own figures, zeros included, whereas format() may be the fallback
    // page, so the two can disagree.
    int device_caps(int index) const override { return page_format_caps(facts_.reported, index); }

    void on_start_doc() override
    {
        if (facts_.format == CupsRasterFormat::None) {
            throw cups_error(ERROR_UNSUPPORTED_FORMAT,
                             QStringLiteral("Очередь %1 не принимает растр, который печатается "
                                            "точка в точку (PWG или CUPS raster).")
                                 .arg(queue_));
        }
    }

    void deliver(const RasterDocument &document) override
    {
        // After a time-out the thread can outlive both this device and the caller's document, so
        // it holds copies of its own.
        const auto self = std::make_shared<const CupsDevice>(*this);
        const auto pages = std::make_shared<const RasterDocument>(document);
        // Once the caller has been told of a time-out, the label is a print error: the thread
        // left behind must not print it after all.
        const auto abandoned = std::make_shared<std::atomic<bool>>(false);
        try {
            with_deadline(timeout_ms_,
                          [self, pages, abandoned] { self->send(*pages, *abandoned); });
        } catch (const SpoolerError &e) {
            // The code has two sources: with_deadline() giving up while the thread still runs, or
            // the connection timing out inside send(), whose error comes back through the future.
            // In the second case the thread has ended and the flag changes nothing.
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
            connection.fail(QStringLiteral("Очередь %1").arg(queue_), queue_);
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
            connection.fail(QStringLiteral("Задание на %1").arg(queue_), queue_);
        }
        try {
            send_pages(connection, dest.get(), info.get(), job_id, title, document);
            if (abandoned) {
                throw cups_error(ERROR_TIMEOUT, QStringLiteral("abandoned"));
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
            connection.fail(QStringLiteral("Документ на %1").arg(queue_), queue_);
        }
        cups_raster_t *raster = cupsRasterOpenIO(write_request, connection.get(),
                                                 pwg ? CUPS_RASTER_WRITE_PWG : CUPS_RASTER_WRITE);
        if (!raster) {
            connection.fail(QStringLiteral("Растр для %1").arg(queue_), queue_);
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
            connection.fail(QStringLiteral("Передача страниц на %1").arg(queue_), queue_);
        }
        if (cupsFinishDestDocument(connection.get(), dest, info) > IPP_STATUS_OK_CONFLICTING) {
            connection.fail(QStringLiteral("Документ на %1").arg(queue_), queue_);
        }
    }

    const QString queue_;
    const QueueFacts facts_;
    // Computed from facts_, so it must stay declared after it: members are initialised in order of
    // declaration.
    const PageFormat drawing_;
    const int timeout_ms_;
};

} // namespace

std::shared_ptr<RasterDevice> make_cups_device(QString queue, QueueFacts facts, int timeout_ms)
{
    return std::make_shared<CupsDevice>(std::move(queue), std::move(facts), timeout_ms);
}

} // namespace km::platform::cups_io
