/*
 * Turns GDI-style drawing requests into QPainter calls on a grey page image. A LogFont is first
 * made into a RasterFont, whose ascent raster_text later uses to place the baseline;
 * begin_raster_page then prepares the image and the painter that the text and line functions draw
 * with. Text is also recorded as JSON on the page, while lines leave only their dots.
 */
#include "platform/raster_page.h"

#include <QFontMetricsF>
#include <QJsonObject>
#include <QPainter>

#include <algorithm>
#include <cmath>

namespace km::platform {

int page_format_caps(const PageFormat &format, int index)
{
    switch (index) {
    case HORZRES:
        return format.horz;
    case VERTRES:
        return format.vert;
    case LOGPIXELSX:
        return format.dpi_x;
    case LOGPIXELSY:
        return format.dpi_y;
    case PHYSICALWIDTH:
        return format.phys_w;
    case PHYSICALHEIGHT:
        return format.phys_h;
    case PHYSICALOFFSETX:
        return format.off_x;
    case PHYSICALOFFSETY:
        return format.off_y;
    default:
        return 0;
    }
}

RasterFont make_raster_font(const LogFont &font)
{
    RasterFont out;
    out.log_font = font;
    QFont qf(font.face);
    qf.setStyleStrategy(QFont::NoAntialias);
    qf.setWeight(
        static_cast<QFont::Weight>(std::clamp(font.weight > 0 ? font.weight : 400, 1, 1000)));
    // A positive GDI height is the whole character cell (ascent plus descent).
    if (font.height > 0) {
        // Font metrics grow in proportion to pixel size, so a probe at 1000 pixels gives the ratio
        // of cell to size with little rounding. If the probe's cell is 1200, a requested height of
        // 24 gives 24 * 1000 / 1200 = 20 pixels.
        QFont probe = qf;
        probe.setPixelSize(1000);
        const QFontMetricsF pm(probe);
        const double cell = pm.ascent() + pm.descent();
        qf.setPixelSize(std::max(1, static_cast<int>(std::lround(font.height * 1000.0 / cell))));
    } else {
        // A negative height is the character height without internal leading and serves directly
        // as the pixel size: -20 gives 20. Zero asks for a default, here 16.
        qf.setPixelSize(font.height < 0 ? -font.height : 16);
    }
    if (font.width > 0) {
        const double natural = QFontMetricsF(qf).averageCharWidth();
        if (natural > 0.0) {
            // Stretch is a percentage of the natural width: an average of 8 pixels and a requested
            // 12 give 150. It is measured after the pixel size is set, since the natural width
            // depends on it.
            qf.setStretch(
                std::clamp(static_cast<int>(std::lround(font.width * 100.0 / natural)), 1, 4000));
        }
    }
    out.qfont = qf;
    out.ascent = QFontMetricsF(qf).ascent();
    return out;
}

RasterFont stock_raster_font()
{
    RasterFont out;
    out.qfont = QFont(QStringLiteral("Sans Serif"));
    out.qfont.setPixelSize(16);
    out.ascent = QFontMetricsF(out.qfont).ascent();
    return out;
}

std::unique_ptr<QPainter> begin_raster_page(RasterPage &page, const PageFormat &format)
{
    page.image = QImage(format.phys_w, format.phys_h, QImage::Format_Grayscale8);
    page.image.fill(255);
    auto painter = std::make_unique<QPainter>(&page.image);
    painter->setRenderHint(QPainter::Antialiasing, false);
    painter->setRenderHint(QPainter::TextAntialiasing, false);
    // The translation comes before the clip because setClipRect takes the painter's current
    // coordinates; the other way round, the clip would start at the physical page's corner.
    painter->translate(format.off_x, format.off_y);
    painter->setClipRect(0, 0, format.horz, format.vert);
    return painter;
}

void raster_text(QPainter &painter,
                 RasterPage &page,
                 int x,
                 int y,
                 const QString &text,
                 const RasterFont &font,
                 bool opaque)
{
    painter.save();
    painter.translate(x, y);
    if (font.log_font.escapement != 0) {
        // Escapement counts tenths of a degree counterclockwise, while QPainter turns clockwise
        // for positive angles: 900 becomes -90, text running upwards. The origin was moved to (x,
        // y) first, so the text turns about that point.
        painter.rotate(-font.log_font.escapement / 10.0);
    }
    painter.setFont(font.qfont);
    if (opaque) {
        const QFontMetricsF m(font.qfont);
        painter.fillRect(QRectF(0, 0, m.horizontalAdvance(text), m.height()), Qt::white);
    }
    painter.setPen(Qt::black);
    // drawText places the baseline, so moving down by the ascent puts the cell's top at y.
    painter.drawText(QPointF(0, font.ascent), text);
    painter.restore();

    QJsonObject op;
    // The record keeps the caller's coordinates and the requested font values, and is added even
    // if the clip hid the text.
    op[QStringLiteral("x")] = x;
    op[QStringLiteral("y")] = y;
    op[QStringLiteral("text")] = text;
    op[QStringLiteral("face")] = font.log_font.face;
    op[QStringLiteral("height")] = font.log_font.height;
    op[QStringLiteral("weight")] = font.log_font.weight;
    op[QStringLiteral("width")] = font.log_font.width;
    op[QStringLiteral("escapement")] = font.log_font.escapement;
    page.texts.append(op);
}

QSize raster_text_extent(const RasterFont &font, const QString &text)
{
    const QFontMetricsF m(font.qfont);
    // With a positive height the cell was requested outright, so it is returned as is, free of the
    // rounding in the chosen pixel size.
    const int height =
        font.log_font.height > 0 ? font.log_font.height : static_cast<int>(std::ceil(m.height()));
    return QSize(static_cast<int>(std::lround(m.horizontalAdvance(text))), height);
}

void raster_line(QPainter &painter, QPoint from, QPoint to, int pen_width)
{
    QPen qpen(Qt::black);
    qpen.setWidth(std::max(1, pen_width));
    qpen.setCapStyle(pen_width > 1 ? Qt::RoundCap : Qt::SquareCap);
    painter.setPen(qpen);
    painter.drawLine(from, to);
}

} // namespace km::platform
