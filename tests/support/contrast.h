#pragma once

// Legibility of text as WCAG 2 measures it: the contrast ratio of two colours, from 1 (equal)
// to 21 (black on white); 4.5 is the least for ordinary text.

#include <QColor>
#include <QImage>

#include <algorithm>
#include <cmath>

namespace km::test {

inline double relative_luminance(const QColor &colour)
{
    const auto channel = [](double c) {
        return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * channel(colour.redF()) + 0.7152 * channel(colour.greenF())
           + 0.0722 * channel(colour.blueF());
}

inline double contrast_ratio(const QColor &a, const QColor &b)
{
    const double la = relative_luminance(a);
    const double lb = relative_luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// The contrast of a text as drawn: `with` and `without` are the same picture with and without
// the text, and the text's pixels are those that differ; each is measured against what lies
// behind it, and the strongest counts (the inside of the glyphs, not their soft edges).
inline double drawn_text_contrast(const QImage &with, const QImage &without)
{
    double best = 1.0;
    const int width = std::min(with.width(), without.width());
    const int height = std::min(with.height(), without.height());
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const QRgb drawn = with.pixel(x, y);
            const QRgb behind = without.pixel(x, y);
            if (drawn != behind) {
                best =
                    std::max(best, contrast_ratio(QColor::fromRgb(drawn), QColor::fromRgb(behind)));
            }
        }
    }
    return best;
}

} // namespace km::test
