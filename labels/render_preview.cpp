/*
 * Turns one label into a picture by recording it first: the layout draws on a dry-run canvas, and
 * the recorded entries are then replayed into an RGB image at one pixel per dot. Lines and upright
 * texts go straight through QPainter, while a rotated text becomes a coverage mask that is
 * stretched, turned and blended in as black. The page outline and the enlargement come last, so
 * the earlier steps all work in dots. The image helpers index scan lines directly and therefore
 * depend on Format_Grayscale8 and Format_RGB888 byte layouts.
 */
#include "labels/render_preview.h"

#include "labels/label_layout_detail.h"

#include <QGlyphRun>
#include <QPainter>
#include <QPen>

#include <algorithm>
#include <cmath>
#include <vector>

namespace km {

namespace detail {

namespace {

// Keys' cubic convolution kernel with a = -0.5.
double cubic(double x)
{
    constexpr double a = -0.5;
    x = std::fabs(x);
    if (x < 1.0) {
        // Gives 1 at x = 0 and 0 at x = 1, so a sample that falls exactly on an input pixel
        // returns that pixel unchanged.
        return ((a + 2.0) * x - (a + 3.0)) * x * x + 1.0;
    }
    if (x < 2.0) {
        // This outer part is negative (x = 1.5 gives -0.0625), so a weighted sum can leave the 0
        // to 255 range.
        return (((x - 5.0) * x + 8.0) * x - 4.0) * a;
    }
    return 0.0;
}

// Taps of one output sample: the first input index and the normalised weights.
struct Taps
{
    int first = 0;
    std::vector<double> weights;
};

// The filter widens with the reduction factor so that narrowing averages rather than skips.
std::vector<Taps> resample_taps(int in_size, int out_size)
{
    const double scale = double(in_size) / out_size;
    // When widening, the scale is below 1 and the kernel keeps its natural reach of two input
    // pixels to each side.
    const double filter_scale = std::max(scale, 1.0);
    const double support = 2.0 * filter_scale;
    std::vector<Taps> all(static_cast<size_t>(out_size));
    for (int i = 0; i < out_size; ++i) {
        // Positions are pixel centres, hence the halves. For 100 inputs and 50 outputs, sample 10
        // has its centre at 21 and a support of 4, so it reads inputs 17 to 24.
        const double center = (i + 0.5) * scale;
        const int lo = std::max(0, static_cast<int>(std::floor(center - support + 0.5)));
        const int hi = std::min(in_size, static_cast<int>(std::floor(center + support + 0.5)));
        Taps &taps = all[static_cast<size_t>(i)];
        taps.first = lo;
        double total = 0;
        for (int j = lo; j < hi; ++j) {
            const double w = cubic((j + 0.5 - center) / filter_scale);
            taps.weights.push_back(w);
            total += w;
        }
        // At the image edges part of the kernel is cut off; dividing by the remaining total keeps
        // a flat grey area at its own value up to the border.
        if (total != 0.0) {
            for (double &w : taps.weights) {
                w /= total;
            }
        }
    }
    return all;
}

// The clamp is needed because the kernel's negative part can push a sum below 0 or above 255, and
// a bare cast would wrap it around.
uchar to_byte(double v)
{
    return static_cast<uchar>(std::clamp(std::lround(v), 0L, 255L));
}

// A glyph run of `text` with its origin on the baseline at (0, 0).
QGlyphRun glyph_run(const QRawFont &font, const QString &text)
{
    const QList<quint32> glyphs = font.glyphIndexesForString(text);
    const QList<QPointF> advances = font.advancesForGlyphIndexes(glyphs, QRawFont::KernedAdvances);
    QList<QPointF> positions;
    positions.reserve(glyphs.size());
    QPointF pen(0, 0);
    // Each glyph sits at the sum of the advances before it, so the pen moves on only after its
    // position is stored.
    for (const QPointF &advance : advances) {
        positions.append(pen);
        pen += advance;
    }
    QGlyphRun run;
    run.setRawFont(font);
    run.setGlyphIndexes(glyphs);
    run.setPositions(positions);
    return run;
}

// Text coverage (0 to 255) of `text`, the ascender line at the top, the text starting at x 0.
QImage text_mask(const QRawFont &font, const QString &text, int width, int height)
{
    // The text is drawn on a transparent ground so that the alpha channel alone holds the
    // coverage, antialiased edges included.
    QImage ink(width, height, QImage::Format_ARGB32_Premultiplied);
    ink.fill(Qt::transparent);
    if (!text.isEmpty()) {
        QPainter painter(&ink);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::black);
        painter.drawGlyphRun(QPointF(0, font.ascent()), glyph_run(font, text));
    }
    QImage mask(width, height, QImage::Format_Grayscale8);
    for (int y = 0; y < height; ++y) {
        const auto *src = reinterpret_cast<const QRgb *>(ink.constScanLine(y));
        uchar *dst = mask.scanLine(y);
        for (int x = 0; x < width; ++x) {
            dst[x] = static_cast<uchar>(qAlpha(src[x]));
        }
    }
    return mask;
}

} // namespace

// Works in two passes, rows first and then columns of the intermediate image, with rounding to
// bytes in between. A pass is skipped when its dimension already matches, so an image of the right
// size is only converted to grey.
QImage resize_bicubic(const QImage &grey, int width, int height)
{
    QImage src = grey.convertToFormat(QImage::Format_Grayscale8);
    if (src.width() != width) {
        const std::vector<Taps> taps = resample_taps(src.width(), width);
        QImage out(width, src.height(), QImage::Format_Grayscale8);
        for (int y = 0; y < src.height(); ++y) {
            const uchar *in = src.constScanLine(y);
            uchar *row = out.scanLine(y);
            for (int x = 0; x < width; ++x) {
                const Taps &t = taps[static_cast<size_t>(x)];
                double sum = 0;
                for (size_t k = 0; k < t.weights.size(); ++k) {
                    sum += t.weights[k] * in[t.first + static_cast<int>(k)];
                }
                row[x] = to_byte(sum);
            }
        }
        src = out;
    }
    if (src.height() != height) {
        const std::vector<Taps> taps = resample_taps(src.height(), height);
        QImage out(src.width(), height, QImage::Format_Grayscale8);
        for (int y = 0; y < height; ++y) {
            const Taps &t = taps[static_cast<size_t>(y)];
            uchar *row = out.scanLine(y);
            for (int x = 0; x < src.width(); ++x) {
                double sum = 0;
                for (size_t k = 0; k < t.weights.size(); ++k) {
                    // The same weighted sum as in the first pass, with the taps now running down
                    // the column across several scan lines.
                    sum += t.weights[k] * src.constScanLine(t.first + static_cast<int>(k))[x];
                }
                row[x] = to_byte(sum);
            }
        }
        src = out;
    }
    return src;
}

QImage quarter_turn_ccw(const QImage &grey)
{
    const QImage src = grey.convertToFormat(QImage::Format_Grayscale8);
    const int w = src.width();
    const int h = src.height();
    QImage out(h, w, QImage::Format_Grayscale8);
    for (int y = 0; y < h; ++y) {
        const uchar *in = src.constScanLine(y);
        for (int x = 0; x < w; ++x) {
            // Source column x becomes row w - 1 - x: in an image 3 wide, the top-left pixel lands
            // at the bottom left. Text that read left to right now reads upward.
            out.scanLine(w - 1 - x)[y] = in[x];
        }
    }
    return out;
}

QImage enlarge_nearest(const QImage &rgb, int scale)
{
    const QImage src = rgb.convertToFormat(QImage::Format_RGB888);
    QImage out(src.width() * scale, src.height() * scale, QImage::Format_RGB888);
    for (int y = 0; y < out.height(); ++y) {
        // Integer division repeats each source line `scale` times; with scale 4, output rows 0 to
        // 3 all read source row 0.
        const uchar *in = src.constScanLine(y / scale);
        uchar *row = out.scanLine(y);
        for (int x = 0; x < out.width(); ++x) {
            const uchar *px = in + 3 * (x / scale);
            std::copy(px, px + 3, row + 3 * x);
        }
    }
    return out;
}

// `rgb` must be Format_RGB888, since three bytes per pixel are written directly.
void paint_black_through_mask(QImage &rgb, const QImage &mask, int x, int y)
{
    for (int my = 0; my < mask.height(); ++my) {
        const int ty = y + my;
        if (ty < 0 || ty >= rgb.height()) {
            continue;
        }
        const uchar *m = mask.constScanLine(my);
        uchar *row = rgb.scanLine(ty);
        for (int mx = 0; mx < mask.width(); ++mx) {
            const int tx = x + mx;
            if (tx < 0 || tx >= rgb.width() || m[mx] == 0) {
                continue;
            }
            const int keep = 255 - m[mx];
            for (int ch = 0; ch < 3; ++ch) {
                uchar &v = row[3 * tx + ch];
                // Adding 127 rounds to the nearest value: 200 under a mask of 128 keeps 127/255
                // and becomes 100. A full mask of 255 gives 0.
                v = static_cast<uchar>((v * keep + 127) / 255);
            }
        }
    }
}

} // namespace detail

namespace detail {

namespace {

void paint_line(QImage &picture, const LineOp &op)
{
    // Dot (x, y) is the pixel whose centre is (x + 0.5, y + 0.5); both end dots are inked, so
    // the flat ends reach half a dot beyond the end points.
    QPointF from(op.p[0] + 0.5, op.p[1] + 0.5);
    QPointF to(op.p[2] + 0.5, op.p[3] + 0.5);
    const QPointF d = to - from;
    const double length = std::hypot(d.x(), d.y());
    // A line whose ends coincide has no direction, and dividing by its zero length would spoil
    // both points.
    if (length > 0) {
        // Half a dot along the line's direction: from dot 10 to dot 20 the centres are 10.5 and
        // 20.5, and the drawn line spans 10 to 21, which is eleven dots.
        const QPointF half = d * (0.5 / length);
        from -= half;
        to += half;
    }
    QPainter painter(&picture);
    QPen pen(Qt::black);
    pen.setWidth(std::max(1, op.t));
    pen.setCapStyle(Qt::FlatCap);
    painter.setPen(pen);
    painter.drawLine(from, to);
}

void paint_text(QImage &picture, DryRunCanvas &canvas, const TextOp &op)
{
    const TextSize size = canvas.text_size(op.text, op.font);
    const QRawFont &font = canvas.raster_font(op.font);
    if (!op.rotated) {
        if (op.text.isEmpty()) {
            return;
        }
        QPainter painter(&picture);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::black);
        painter.drawGlyphRun(QPointF(op.x, op.y + font.ascent()), detail::glyph_run(font, op.text));
        return;
    }
    // A font with a set width fixes the length, for example 12 dots x 10 characters = 120;
    // otherwise the measured width stands and the mask is not stretched lengthwise.
    const int length = op.font.width() != 0 ? op.font.width() * code_point_count(op.text) : size.w;
    const QImage mask = detail::text_mask(font, op.text, std::max(1, size.w), std::max(1, size.h));
    const QImage stretched = detail::resize_bicubic(mask, std::max(1, length), std::max(1, size.h));
    const QImage turned = detail::quarter_turn_ccw(stretched);
    // The turned text starts at the bottom and runs upward, so its top edge is `length` above
    // op.y: with y = 150 and a length of 120 it fills rows 30 to 149.
    detail::paint_black_through_mask(picture, turned, detail::trunc_int(op.x),
                                     detail::trunc_int(op.y - length));
}

} // namespace

void paint_ops(QImage &picture, DryRunCanvas &canvas)
{
    for (const CanvasOp &op : canvas.ops) {
        if (const auto *line = std::get_if<LineOp>(&op)) {
            paint_line(picture, *line);
        } else {
            // Anything that is not a line is taken as a text; std::get throws on another
            // alternative, so a new kind of entry needs its own branch here.
            paint_text(picture, canvas, std::get<TextOp>(op));
        }
    }
}

} // namespace detail

Preview render_preview(const PrintSettings &settings,
                       const QString &text,
                       const std::optional<QString> &barcode,
                       bool split,
                       QSizeF label_mm,
                       int dpi,
                       int scale,
                       const std::optional<QDateTime> &now)
{
    // At the default 30 x 20 mm and 203 dpi this gives 239 x 159 dots (239.76 and 159.84 before
    // the cut).
    const int page_w = detail::trunc_int(label_mm.width() * dpi / 25.4);
    const int page_h = detail::trunc_int(label_mm.height() * dpi / 25.4);
    const Geometry geometry(page_w, page_h, dpi, dpi);

    Preview preview{QImage(), DryRunCanvas()};
    // A reference into the result, so the caller receives the very canvas that recorded the label.
    DryRunCanvas &canvas = preview.canvas;
    canvas.begin_page();
    draw_label(canvas, geometry, settings, text, split, barcode, now);
    canvas.end_page();

    QImage picture(page_w, page_h, QImage::Format_RGB888);
    picture.fill(Qt::white);
    detail::paint_ops(picture, canvas);

    // Painted over the label, so it replaces whatever reached the edge dots, and before the
    // enlargement, so it ends up `scale` pixels thick.
    const QColor outline(160, 160, 160);
    for (int x = 0; x < page_w; ++x) {
        picture.setPixelColor(x, 0, outline);
        picture.setPixelColor(x, page_h - 1, outline);
    }
    for (int y = 0; y < page_h; ++y) {
        picture.setPixelColor(0, y, outline);
        picture.setPixelColor(page_w - 1, y, outline);
    }

    preview.image = detail::enlarge_nearest(picture, scale);
    return preview;
}

} // namespace km
