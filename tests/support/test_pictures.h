#pragma once

// Small picture files for the banner tests: a plain PNG of a given size and colour, and an
// animated GIF (Qt reads GIF but does not write it).

#include <QByteArray>
#include <QColor>
#include <QList>
#include <QString>

namespace km::test {

// A PNG of `width` x `height` filled with `color`.
QByteArray png_bytes(int width, int height, const QColor &color = Qt::red);

// An endlessly looping GIF of `width` x `height` whose frames are filled with `colors` in
// turn, each shown for `delay_cs` hundredths of a second.
QByteArray animated_gif_bytes(int width, int height, const QList<QColor> &colors, int delay_cs = 2);

// Writes `bytes` to `path`; false on failure.
bool write_file(const QString &path, const QByteArray &bytes);

} // namespace km::test
