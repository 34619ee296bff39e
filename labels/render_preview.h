#pragma once

// The raster preview: one label laid out on a fresh recording canvas and painted into an RGB
// image at one pixel per dot, outlined in grey and enlarged. Runs on the caller's thread and
// needs a QGuiApplication (font loading).

#include "labels/dry_run_canvas.h"
#include "labels/km_labels.h"

#include <QDateTime>
#include <QImage>
#include <QSizeF>
#include <QString>

#include <optional>

namespace km {

struct Preview
{
    // page_w x scale by page_h x scale pixels, Format_RGB888.
    QImage image;
    // The canvas that recorded the label (one page).
    DryRunCanvas canvas;
};

// `label_mm` is width and height in millimetres; dots = mm x dpi / 25.4, truncated.
Preview render_preview(const PrintSettings &settings,
                       const QString &text,
                       const std::optional<QString> &barcode = std::nullopt,
                       bool split = false,
                       QSizeF label_mm = QSizeF(30, 20),
                       int dpi = 203,
                       int scale = 4,
                       const std::optional<QDateTime> &now = std::nullopt);

namespace detail {

// Paints the canvas's recorded entries in order into `picture` (one pixel per dot), each over
// what is already there; texts are measured again and painted with the canvas's fonts.
void paint_ops(QImage &picture, DryRunCanvas &canvas);

// Separable bicubic resampling of an 8-bit grey image (widening and narrowing alike).
QImage resize_bicubic(const QImage &grey, int width, int height);
// An exact quarter turn counter-clockwise; width and height swap.
QImage quarter_turn_ccw(const QImage &grey);
// Every pixel becomes a scale x scale block.
QImage enlarge_nearest(const QImage &rgb, int scale);
// Moves each covered pixel of `rgb` toward black in proportion to the mask value, with the
// mask's top-left corner at (x, y); clipped at the image's edges.
void paint_black_through_mask(QImage &rgb, const QImage &mask, int x, int y);

} // namespace detail

} // namespace km
