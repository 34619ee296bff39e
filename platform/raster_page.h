#pragma once

// The rasteriser shared by the printers that draw their pages themselves (the virtual label
// printer, the CUPS backend): GDI-style fonts, text and lines drawn with QPainter into a grey
// image at the device's dots, the size of the physical page, clipped to the printable area.
// Pure functions of their arguments; callers keep their own locks.

#include "platform/page_format.h"
#include "platform/spooler.h"

#include <QFont>
#include <QImage>
#include <QJsonArray>
#include <QPoint>
#include <QString>

#include <memory>

class QPainter;

namespace km::platform {

// The capability of a GetDeviceCaps index from a page format; 0 for an index it has no value
// for.
int page_format_caps(const PageFormat &format, int index);

// A GDI font made real: the Qt font whose character cell matches the requested height.
struct RasterFont
{
    LogFont log_font;
    QFont qfont;
    double ascent = 0.0; // pixels
};
RasterFont make_raster_font(const LogFont &font);
// The stock font a device context holds before a program selects one of its own.
RasterFont stock_raster_font();

// One drawn page and the texts written on it (for the manifest).
struct RasterPage
{
    QImage image;
    QJsonArray texts;
};

// A finished document, handed to the printer's output at EndDoc.
struct RasterDocument
{
    QString name;
    int job_id = 0;
    QList<RasterPage> pages;
};

// Starts a white page of the format and a painter on it: origin at the printable area's corner,
// clipped to it, no antialiasing (label printers print whole dots).
std::unique_ptr<QPainter> begin_raster_page(RasterPage &page, const PageFormat &format);

// TextOut: the text cell's top-left corner at (x, y); an opaque background fills the cell
// white first. Returns the text operation for the page's manifest.
void raster_text(QPainter &painter,
                 RasterPage &page,
                 int x,
                 int y,
                 const QString &text,
                 const RasterFont &font,
                 bool opaque);
// GetTextExtentPoint32: the extent of the text in the font, in dots.
QSize raster_text_extent(const RasterFont &font, const QString &text);
// LineTo with a solid black pen of the width (at least one dot).
void raster_line(QPainter &painter, QPoint from, QPoint to, int pen_width);

} // namespace km::platform
