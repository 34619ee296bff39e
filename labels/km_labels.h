#pragma once

// The label layout engine: the label's data model, the drawing interface every label goes
// through, text fitting and the two label templates. All lengths are printer dots, x to the
// right and y downward, origin at the top-left corner of the drawable label area.
//
// The engine keeps no state and runs on its caller's thread (the print worker's for printing);
// the module constants are immutable and may be read from any thread.

#include <QDateTime>
#include <QHashFunctions>
#include <QString>
#include <QStringList>

#include <cstddef>
#include <functional>
#include <optional>
#include <utility>

namespace km {

// A font described by its parameters; not a device font. Compares and hashes over all five
// fields, so a printer canvas can keep one device font per distinct value.
class Font final
{
public:
    Font(QString family, int height, int weight, int width = 0, int escapement = 0)
        : family_(std::move(family))
        , height_(height)
        , weight_(weight)
        , width_(width)
        , escapement_(escapement)
    {
    }

    const QString &family() const { return family_; }
    // Character cell height in dots.
    int height() const { return height_; }
    // Stroke weight, 100 to 1000 (400 normal, 700 bold).
    int weight() const { return weight_; }
    // Average character width in dots; 0 = the typeface's own width for the height.
    int width() const { return width_; }
    // Baseline angle in tenths of a degree, counter-clockwise; 900 reads bottom to top.
    int escapement() const { return escapement_; }

    friend bool operator==(const Font &a, const Font &b)
    {
        return a.height_ == b.height_ && a.weight_ == b.weight_ && a.width_ == b.width_
               && a.escapement_ == b.escapement_ && a.family_ == b.family_;
    }
    friend bool operator!=(const Font &a, const Font &b) { return !(a == b); }

private:
    QString family_;
    int height_;
    int weight_;
    int width_;
    int escapement_;
};

size_t qHash(const Font &font, size_t seed = 0) noexcept;

// Template names: the stored values of the setting print_template, compared exactly.
inline const QString TEMPLATE_STANDARD = QStringLiteral("Стандартная");
inline const QString TEMPLATE_BARCODE = QStringLiteral("С номером ШК и датой");

// The texts of the four status labels, in this order; such a label never gets the barcode
// layout.
inline const QStringList STATUS_TEXTS{QStringLiteral("БРАК"), QStringLiteral("ИЗЛИШЕК"),
                                      QStringLiteral("для ПВЗ"), QStringLiteral("ПОСТАВЩИК")};

// The maker's web address, printed vertically in both side columns of every label.
inline const QString WATERMARK_TEXT = QStringLiteral("www.kemri.pro");
// The maker's messenger handle: the standard footer's text when no footer option is set, and
// in place of a blank custom footer text.
inline const QString DEFAULT_FOOTER_TEXT = QStringLiteral("@kemrizud");

// All print settings of one job, stored unchanged; the print worker builds a fresh one per job.
struct PrintSettings
{
    QString printer_name;
    // Label size in millimetres, "WxH"; parsed by the print worker, not by the engine.
    QString label_size;
    // Name of the label template (setting print_template); "template" is a C++ keyword.
    QString template_name = TEMPLATE_STANDARD;
    QString font_family = QStringLiteral("Arial");
    int main_weight = 900;
    int footer_weight = 800;
    int footer_line_thickness = 6;
    int offset_x = 0;
    int offset_y = 0;
    bool footer_line = false;
    bool footer_text = false;
    bool footer_datetime = false;
    QString footer_custom_text;

    // At least one footer option is set: the standard layout uses the newer footer.
    bool new_footer_active() const { return footer_line || footer_text || footer_datetime; }
};

// The drawable label area in dots and the printer's resolution, with its three columns.
struct Geometry
{
    Geometry(int page_w_, int page_h_, int dpi_x_ = 203, int dpi_y_ = 203)
        : page_w(page_w_)
        , page_h(page_h_)
        , dpi_x(dpi_x_)
        , dpi_y(dpi_y_)
    {
    }

    int page_w;
    int page_h;
    int dpi_x;
    int dpi_y;

    // Width of each side column: a tenth of the page width, truncated.
    int col_side_w() const { return static_cast<int>(page_w * 0.1); }
    // Width of the centre column.
    int col_center_w() const { return page_w - col_side_w() * 2; }
};

// Width along the baseline and line height of a text, in whole dots.
struct TextSize
{
    int w = 0;
    int h = 0;
    friend bool operator==(const TextSize &a, const TextSize &b)
    {
        return a.w == b.w && a.h == b.h;
    }
};

// The drawing surface of one label page. Layouts call text_size, text and line only; the
// canvas's owner calls begin_page before draw_label and end_page after it. Coordinates may be
// fractional and may lie outside the label (clipping is the canvas's business).
class LabelCanvas
{
public:
    virtual ~LabelCanvas() = default;

    // Width and height of `text` in `font`, measured as horizontal text (the escapement does
    // not change them); an empty text has width 0.
    virtual TextSize text_size(const QString &text, const Font &font) = 0;
    // Black text without background. (x, y) is the top-left corner of the text's cell; for
    // escapement 900 it is the bottom-left corner of the turned cell and the text runs upward.
    virtual void text(double x, double y, const QString &text, const Font &font) = 0;
    // A solid black line, `thickness` dots wide, centred on the segment.
    virtual void line(double x1, double y1, double x2, double y2, int thickness) = 0;
    virtual void begin_page() = 0;
    virtual void end_page() = 0;

protected:
    LabelCanvas() = default;
    LabelCanvas(const LabelCanvas &) = default;
    LabelCanvas &operator=(const LabelCanvas &) = default;
    LabelCanvas(LabelCanvas &&) = default;
    LabelCanvas &operator=(LabelCanvas &&) = default;
};

// Number of characters (Unicode code points) of `text`.
int code_point_count(const QString &text);

// Breaks a label text into lines: "|" breaks lines (blank pieces dropped), otherwise
// `split_at_half` splits a text of several words into two lines. Never empty.
QStringList split_lines(const QString &text, bool split_at_half);

// A font of the wanted height, shrunk once in proportion when `text` is wider than `max_w`
// (a max_w of 0 or less never shrinks). Note the order: weight before height.
Font fit_font(LabelCanvas &canvas,
              const QString &text,
              const QString &family,
              int weight,
              double height,
              double max_w);

// The barcode trimmed of white space, or nothing for a status text, an absent or blank barcode.
std::optional<QString> clean_barcode(const QString &text, const std::optional<QString> &barcode);

// The two vertical watermarks of the side columns, in typeface `family`, never offset.
void draw_watermarks(LabelCanvas &canvas, const Geometry &g, const QString &family);

// Draws one label on the canvas's begun page, in the barcode layout when the template asks for
// it and a usable barcode came with a non-status text, else in the standard layout. Without
// `now` the local time is read once, at this call (km::local_now, replaceable in tests).
// Returns "barcode" or "standard". Canvas exceptions pass through unchanged.
QString draw_label(LabelCanvas &canvas,
                   const Geometry &g,
                   const PrintSettings &st,
                   const QString &text,
                   bool split_at_half = false,
                   const std::optional<QString> &barcode = std::nullopt,
                   const std::optional<QDateTime> &now = std::nullopt);

} // namespace km

namespace std {
template<> struct hash<km::Font>
{
    size_t operator()(const km::Font &font) const noexcept { return km::qHash(font); }
};
} // namespace std
