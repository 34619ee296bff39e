/*
 * Records label drawing calls in ops and measures text without a printer. A text call first gets
 * its extent from text_size, which takes a raw font from raster_font; that looks in the cache,
 * then tries font files through the finder, then falls back to the built-in font. The measured box
 * is stored in the recorded op. Fonts are cached per canvas, while the system font index and the
 * built-in font data are shared by the whole process.
 */
#include "labels/dry_run_canvas.h"

#include "labels/label_layout_detail.h"

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QHash>
#include <QStandardPaths>

#include <algorithm>

namespace km {

QString op_kind(const CanvasOp &op)
{
    return std::holds_alternative<TextOp>(op) ? QStringLiteral("text") : QStringLiteral("line");
}

namespace {

// File name -> full path of every font file under the system's font folders; the first folder
// in search order wins. Built once per process, read-only afterwards.
const QHash<QString, QString> &system_font_index()
{
    static const QHash<QString, QString> index = [] {
        QHash<QString, QString> found;
        const QStringList roots = QStandardPaths::standardLocations(QStandardPaths::FontsLocation);
        for (const QString &root : roots) {
            QDirIterator it(root, QDir::Files, QDirIterator::Subdirectories);
            while (it.hasNext()) {
                it.next();
                const QString name = it.fileName();
                if (!found.contains(name)) {
                    found.insert(name, it.filePath());
                }
            }
        }
        return found;
    }();
    return index;
}

// The font shipped inside the program, used at its own size when no candidate loads.
QRawFont default_raster_font()
{
    static const QByteArray data = [] {
        QFile file(QStringLiteral(":/km/fonts/DejaVuSans.ttf"));
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }();
    return QRawFont(data, DEFAULT_RASTER_FONT_SIZE, QFont::PreferNoHinting);
}

} // namespace

QString find_system_font_file(const QString &file_name)
{
    // The program's folder and the working folder are checked before the index, so a font file
    // placed there overrides the system's file of the same name.
    QStringList local_dirs;
    if (QCoreApplication::instance() != nullptr) {
        local_dirs.append(QCoreApplication::applicationDirPath());
    }
    local_dirs.append(QDir::currentPath());
    for (const QString &dir : local_dirs) {
        const QFileInfo candidate(QDir(dir), file_name);
        if (candidate.isFile()) {
            return candidate.absoluteFilePath();
        }
    }
    return system_font_index().value(file_name);
}

DryRunCanvas::DryRunCanvas()
    : DryRunCanvas(find_system_font_file)
{
}

DryRunCanvas::DryRunCanvas(FontFileFinder finder)
    : finder_(std::move(finder))
{
}

const QRawFont &DryRunCanvas::raster_font(const Font &font)
{
    const bool bold = font.weight() >= 600;
    // The pixel size is 86 % of the cell height, truncated: height 18 gives 15. Values below 1 are
    // raised to 1. Fonts that differ only in family, width or escapement share one cache entry.
    const int size = std::max(1, detail::trunc_int(font.height() * 0.86));
    const auto key = std::make_pair(size, bold);
    const auto cached = font_cache_.find(key);
    if (cached != font_cache_.end()) {
        return cached->second;
    }
    if (qobject_cast<QGuiApplication *>(QCoreApplication::instance()) == nullptr) {
        throw FontLoadError("Шрифты этикетки недоступны: приложение не запущено");
    }
    const QStringList candidates =
        bold ? QStringList{QStringLiteral("DejaVuSans-Bold.ttf"), QStringLiteral("arialbd.ttf")}
             : QStringList{QStringLiteral("DejaVuSans.ttf"), QStringLiteral("arial.ttf")};
    QRawFont loaded;
    for (const QString &name : candidates) {
        const QString path = finder_ ? finder_(name) : QString();
        if (path.isEmpty()) {
            continue;
        }
        QRawFont candidate(path, size, QFont::PreferNoHinting);
        if (candidate.isValid()) {
            loaded = candidate;
            break;
        }
    }
    if (!loaded.isValid()) {
        // The fallback is stored under the requested key too, so this canvas does not try the
        // candidate files again for that key.
        loaded = default_raster_font();
    }
    // Map nodes do not move on later insertions, which keeps the returned references valid.
    return font_cache_.emplace(key, loaded).first->second;
}

TextSize DryRunCanvas::text_size(const QString &text, const Font &font)
{
    // The font is fetched even for an empty text, so a missing application throws in that case as
    // well.
    const QRawFont &raster = raster_font(font);
    if (text.isEmpty()) {
        return {0, font.height()};
    }
    const QList<quint32> glyphs = raster.glyphIndexesForString(text);
    const QList<QPointF> advances =
        raster.advancesForGlyphIndexes(glyphs, QRawFont::KernedAdvances);
    double length = 0;
    for (const QPointF &advance : advances) {
        length += advance.x();
    }
    return {detail::trunc_int(length), font.height()};
}

void DryRunCanvas::text(double x, double y, const QString &text, const Font &font)
{
    const TextSize size = text_size(text, font);
    const bool rotated = font.escapement() == 900;
    Box box;
    if (rotated) {
        // Turned text extends upward from y, so its length becomes the box's height and its line
        // height the box's width. An explicit font width counts once per code point: 13 characters
        // of width 18 starting at y = 311 put the top at 77.
        const double length =
            font.width() != 0 ? double(font.width()) * code_point_count(text) : double(size.w);
        box = {x, y - length, x + size.h, y};
    } else {
        box = {x, y, x + size.w, y + size.h};
    }
    ops.emplace_back(TextOp{x, y, text, font, box, rotated});
}

void DryRunCanvas::line(double x1, double y1, double x2, double y2, int thickness)
{
    ops.emplace_back(LineOp{{x1, y1, x2, y2}, thickness});
}

void DryRunCanvas::begin_page()
{
    ++pages;
}

void DryRunCanvas::end_page() {}

} // namespace km
