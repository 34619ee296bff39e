#pragma once

// The label canvas that needs no printer: it records every text and line call, counts the
// pages begun and measures texts with TrueType fonts loaded by file name. The raster preview
// paints what it recorded. A canvas belongs to the thread that draws on it.

#include "labels/km_labels.h"

#include <QRawFont>
#include <QString>

#include <array>
#include <functional>
#include <map>
#include <stdexcept>
#include <utility>
#include <variant>
#include <vector>

namespace km {

// A text's bounding box in dots.
struct Box
{
    double left = 0;
    double top = 0;
    double right = 0;
    double bottom = 0;
    friend bool operator==(const Box &a, const Box &b)
    {
        return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
    }
};

// One recorded text call.
struct TextOp
{
    double x;
    double y;
    QString text;
    Font font;
    Box box;
    // The font's escapement is 900.
    bool rotated;
};

// One recorded line call: the end points (x1, y1, x2, y2) as passed and the thickness.
struct LineOp
{
    std::array<double, 4> p;
    int t;
};

using CanvasOp = std::variant<TextOp, LineOp>;

// "text" or "line".
QString op_kind(const CanvasOp &op);

// Full path of a font file given by its bare name, or an empty string when it is not found.
using FontFileFinder = std::function<QString(const QString &file_name)>;

// Looks in the program's folder, the working folder and the system's font folders.
QString find_system_font_file(const QString &file_name);

// Raised when fonts cannot be loaded at all: the raster facility needs a running
// QGuiApplication.
class FontLoadError final : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

// Pixel size of the built-in default font, used when no candidate file loads.
inline constexpr int DEFAULT_RASTER_FONT_SIZE = 11;

class DryRunCanvas final : public LabelCanvas
{
public:
    DryRunCanvas();
    // A canvas that resolves font files through `finder` (tests leave files unfound).
    explicit DryRunCanvas(FontFileFinder finder);

    // Width: the advance length in the measuring font, truncated; height: font.height().
    TextSize text_size(const QString &text, const Font &font) override;
    // Measures first, then records; a measuring error records nothing.
    void text(double x, double y, const QString &text, const Font &font) override;
    void line(double x1, double y1, double x2, double y2, int thickness) override;
    void begin_page() override;
    void end_page() override;

    // The measuring font of `font`, loaded once per (pixel size, bold) key and kept for the
    // canvas's life; the preview paints with it too. The reference stays valid while the
    // canvas lives. Throws FontLoadError without a QGuiApplication.
    const QRawFont &raster_font(const Font &font);

    std::vector<CanvasOp> ops;
    int pages = 0;

private:
    FontFileFinder finder_;
    std::map<std::pair<int, bool>, QRawFont> font_cache_;
};

} // namespace km
