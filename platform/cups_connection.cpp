#include "platform/cups_connection.h"

#include <QFile>
#include <QRegularExpression>
#include <QSize>

#include <cups/ppd.h>

#include <cmath>

namespace km::platform::cups_io {

QString server_name()
{
    return QString::fromUtf8(cupsServer());
}

QString missing_queue_text(const QString &name)
{
    return QStringLiteral("Очереди печати %1 нет на сервере CUPS (%2).").arg(name, server_name());
}

QString option(const cups_dest_t *dest, const char *name)
{
    const char *value = cupsGetOption(name, dest->num_options, dest->options);
    return value ? QString::fromUtf8(value) : QString();
}

namespace {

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
        connection.fail(QStringLiteral("Описание принтера %1").arg(name), name);
    }
    QFile file(QFile::decodeName(path));
    QByteArray text;
    if (file.open(QIODevice::ReadOnly)) {
        text = file.readAll();
    }
    file.remove();
    return text;
}

} // namespace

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

} // namespace km::platform::cups_io
