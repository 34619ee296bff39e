#pragma once

// Building blocks of the two label layouts, kept out of the public header: the arithmetic
// helpers, the font choice of the main text and the layouts themselves. draw_label is the one
// entry point for drawing; these are exposed for the engine's own tests.

#include "labels/km_labels.h"

#include <QDateTime>
#include <QString>
#include <QStringList>

namespace km::detail {

// A double cut toward zero to a whole number.
inline int trunc_int(double v)
{
    return static_cast<int>(v);
}

// Integer division rounded toward minus infinity (-5 / 2 gives -3).
inline int floor_div(int a, int b)
{
    const int q = a / b;
    return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

// `v` limited to [lo, hi]; when lo > hi the lower bound wins.
inline int clamp(int v, int lo, int hi)
{
    const int upper = v < hi ? v : hi;
    return upper > lo ? upper : lo;
}

// Usable width of the centre column less `margin` and twice the sideways shift, never below
// 30% of the column.
int avail_width(const Geometry &g, const PrintSettings &st, int margin);

// The largest main font that fits every line into `avail_w`, its height at most 1.4 x avail_h;
// the lines are measured once at height 100 and the height found by proportion.
Font main_font(LabelCanvas &canvas,
               const Geometry &g,
               const PrintSettings &st,
               const QStringList &lines,
               double avail_h,
               int avail_w);

void draw_standard(LabelCanvas &c,
                   const Geometry &g,
                   const PrintSettings &st,
                   const QString &text,
                   bool split,
                   const QDateTime &now);

// `barcode` is already cleaned (non-empty, trimmed).
void draw_barcode_layout(LabelCanvas &c,
                         const Geometry &g,
                         const PrintSettings &st,
                         const QString &text,
                         const QString &barcode,
                         const QDateTime &now);

} // namespace km::detail
