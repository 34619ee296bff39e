/*
 * Lays out one label as text and line calls on a canvas. draw_label cleans the barcode, picks the
 * standard or the barcode layout and hands over one fixed moment for the time stamp. Both layouts
 * split the text into lines, choose the largest main font that their limits allow, draw the
 * watermarks and then place text by measuring it on the same canvas. No state is kept between
 * calls. The print offsets move the layout's own content but not the watermarks, and text widths
 * are reduced in advance to leave room for the shift.
 */
#include "labels/km_labels.h"

#include "foundation/clock.h"
#include "labels/label_layout_detail.h"

#include <QHash>

#include <algorithm>
#include <cstdlib>

namespace km {

using detail::floor_div;
using detail::trunc_int;

size_t qHash(const Font &font, size_t seed) noexcept
{
    // Hashes the same five fields that operator== compares; a field added to one must be added to
    // the other, or equal fonts could hash differently.
    return qHashMulti(seed, font.family(), font.height(), font.weight(), font.width(),
                      font.escapement());
}

int code_point_count(const QString &text)
{
    int count = 0;
    const int n = static_cast<int>(text.size());
    for (int i = 0; i < n; ++i) {
        // A surrogate pair counts as one character; a lone half counts as one by itself.
        if (text.at(i).isHighSurrogate() && i + 1 < n && text.at(i + 1).isLowSurrogate()) {
            ++i;
        }
        ++count;
    }
    return count;
}

namespace {

// The last `count` code points of `text` (the whole text when it is no longer).
QString last_code_points(const QString &text, int count)
{
    int start = static_cast<int>(text.size());
    for (int taken = 0; taken < count && start > 0; ++taken) {
        --start;
        // Steps over both halves of a pair, so the cut never leaves half a character at the start
        // of the result.
        if (start > 0 && text.at(start).isLowSurrogate() && text.at(start - 1).isHighSurrogate()) {
            --start;
        }
    }
    return text.mid(start);
}

// Words of `text` cut at runs of white space, ends ignored. White space is BMP-only, so
// surrogate halves never count as separators.
QStringList words_of(const QString &text)
{
    QStringList words;
    const int n = static_cast<int>(text.size());
    int i = 0;
    while (i < n) {
        while (i < n && text.at(i).isSpace()) {
            ++i;
        }
        const int start = i;
        while (i < n && !text.at(i).isSpace()) {
            ++i;
        }
        if (i > start) {
            words.append(text.mid(start, i - start));
        }
    }
    return words;
}

} // namespace

QStringList split_lines(const QString &text, bool split_at_half)
{
    QStringList lines;
    if (text.contains(QLatin1Char('|'))) {
        const QStringList pieces = text.split(QLatin1Char('|'));
        for (const QString &piece : pieces) {
            const QString stripped = piece.trimmed();
            if (!stripped.isEmpty()) {
                lines.append(stripped);
            }
        }
    } else {
        const QStringList words = words_of(text);
        if (split_at_half && words.size() > 1) {
            const int n = static_cast<int>(words.size());
            // The first line takes the extra word of an odd count: 5 words split into 3 and 2.
            // Joining also turns each run of white space into one space.
            const int mid = n / 2 + n % 2;
            lines.append(words.mid(0, mid).join(QLatin1Char(' ')));
            lines.append(words.mid(mid).join(QLatin1Char(' ')));
        } else {
            // The text is kept exactly as given here, including any white space at its ends.
            lines.append(text);
        }
    }
    // Reached only when every piece between the bars was blank; the trimmed text, bars included,
    // then becomes the single line.
    if (lines.isEmpty()) {
        lines.append(text.trimmed());
    }
    return lines;
}

Font fit_font(LabelCanvas &canvas,
              const QString &text,
              const QString &family,
              int weight,
              double height,
              double max_w)
{
    Font f(family, std::max(1, trunc_int(height)), weight);
    const int w = canvas.text_size(text, f).w;
    if (max_w > 0 && w > max_w) {
        // Assumes that width grows in proportion to height: 300 dots wide at height 60 with a
        // limit of 200 gives height 40. The result is not measured again, so it is an estimate.
        // The division is reached only with w above a positive limit, so w is not zero.
        const double shrunk = static_cast<double>(f.height()) * max_w / w;
        f = Font(family, std::max(1, trunc_int(shrunk)), weight);
    }
    return f;
}

std::optional<QString> clean_barcode(const QString &text, const std::optional<QString> &barcode)
{
    // Status texts are matched exactly, so a text with different case or extra spaces does not
    // count as one.
    if (STATUS_TEXTS.contains(text) || !barcode) {
        return std::nullopt;
    }
    QString cleaned = barcode->trimmed();
    if (cleaned.isEmpty()) {
        return std::nullopt;
    }
    return cleaned;
}

void draw_watermarks(LabelCanvas &canvas, const Geometry &g, const QString &family)
{
    const int side = g.col_side_w();
    const int wt_height = std::max(6, trunc_int(side * 0.8));
    // The character width spreads the text over three quarters of the page height: on a page 320
    // dots high, 240 / 13 characters gives 18. Dividing by code points ties it to the text's
    // length, which must not be zero.
    const int wt_width = std::max(1, trunc_int(g.page_h * 0.75 / code_point_count(WATERMARK_TEXT)));
    const Font font(family, wt_height, 700, wt_width, 900);
    // Turned text starts at its bottom end, so this is the lower edge, 3 % above the page bottom:
    // 320 - 9 = 311.
    const int start_y = g.page_h - trunc_int(g.page_h * 0.03);
    canvas.text(trunc_int(side * 0.1), start_y, WATERMARK_TEXT, font);
    canvas.text(g.page_w - trunc_int(side * 0.9), start_y, WATERMARK_TEXT, font);
}

QString draw_label(LabelCanvas &canvas,
                   const Geometry &g,
                   const PrintSettings &st,
                   const QString &text,
                   bool split_at_half,
                   const std::optional<QString> &barcode,
                   const std::optional<QDateTime> &now)
{
    // Read once and passed on, so the date and the time on a label belong to the same moment.
    const QDateTime moment = now ? *now : local_now();
    const std::optional<QString> cleaned = clean_barcode(text, barcode);
    // Both conditions are needed: with the barcode template but no usable barcode the standard
    // layout is drawn. split_at_half has an effect only there, since the barcode layout breaks
    // lines at bars alone.
    if (st.template_name == TEMPLATE_BARCODE && cleaned) {
        detail::draw_barcode_layout(canvas, g, st, text, *cleaned, moment);
        return QStringLiteral("barcode");
    }
    detail::draw_standard(canvas, g, st, text, split_at_half, moment);
    return QStringLiteral("standard");
}

namespace detail {

int avail_width(const Geometry &g, const PrintSettings &st, int margin)
{
    const int center_w = g.col_center_w();
    // Centred text that is shifted by the offset loses that much room on one side, so twice the
    // offset is taken off to keep it within the column. With a centre of 372, margin 12 and offset
    // 10, 340 dots remain. Large offsets stop at 30 % of the column, here 111, so the width does
    // not shrink to nothing.
    return std::max(center_w - margin - 2 * std::abs(st.offset_x), trunc_int(center_w * 0.3));
}

Font main_font(LabelCanvas &canvas,
               const Geometry & /*g*/,
               const PrintSettings &st,
               const QStringList &lines,
               double avail_h,
               int avail_w)
{
    // Lines are measured at height 100 and scaled linearly: a widest line of 250 dots and 340
    // available allow height 136. If the height limit is 140, the smaller value, 136, wins. When
    // all lines measure zero, only the height limit applies.
    const Font test(st.font_family, 100, st.main_weight);
    int max_text_w = 0;
    for (const QString &line : lines) {
        max_text_w = std::max(max_text_w, canvas.text_size(line, test).w);
    }
    const int max_h_font = trunc_int(avail_h * 1.4);
    const int max_w_font = max_text_w > 0 ? trunc_int(100.0 * avail_w / max_text_w) : max_h_font;
    return Font(st.font_family, std::max(1, std::min(max_h_font, max_w_font)), st.main_weight);
}

void draw_standard(LabelCanvas &c,
                   const Geometry &g,
                   const PrintSettings &st,
                   const QString &text,
                   bool split,
                   const QDateTime &now)
{
    const int off_x = st.offset_x;
    const int off_y = st.offset_y;
    const int side = g.col_side_w();
    const int center_w = g.col_center_w();

    const Font footer_font(QStringLiteral("Arial"), 18, st.footer_weight);
    const int footer_line_h = c.text_size(QStringLiteral("A"), footer_font).h;
    const int bottom_margin = 2;
    const int line_spacing = 2;

    // The heights reserved here must match what the footer code below consumes, or the main text
    // zone and the footer would drift apart. With a footer line height of 18 the two-line footer
    // takes 38 dots, leaving a main zone of 278 on a 320-dot page.
    int footer_total_h = 0;
    if (!st.new_footer_active()) {
        footer_total_h = 2 * footer_line_h + line_spacing;
    } else {
        if (st.footer_datetime) {
            footer_total_h += footer_line_h + line_spacing;
        }
        if (st.footer_text) {
            footer_total_h += footer_line_h + line_spacing;
        }
        if (st.footer_line) {
            footer_total_h += st.footer_line_thickness + line_spacing;
        }
    }
    const int main_zone_h = g.page_h - footer_total_h - bottom_margin - 2;

    const QStringList lines = split_lines(text, split);
    const int n = static_cast<int>(lines.size());
    const double avail_h = static_cast<double>(main_zone_h) / std::max(1, n);
    const int avail_w = avail_width(g, st, 12);
    const Font main = main_font(c, g, st, lines, avail_h, avail_w);

    draw_watermarks(c, g, st.font_family);

    const int raw_h = c.text_size(QStringLiteral("A"), main).h;
    // Several lines are set at 80 % of the cell height: two lines of 140 have a step of 112 and a
    // block of 252.
    const int step = n > 1 ? trunc_int(raw_h * 0.8) : raw_h;
    const int block_h = step * (n - 1) + raw_h;
    // The result may be negative when the block is taller than its zone: 200 - 252 centres at -26
    // before the offset.
    const int start_y = floor_div(main_zone_h - block_h, 2) + off_y;
    for (int i = 0; i < n; ++i) {
        const QString &line_text = lines.at(i);
        const int w = c.text_size(line_text, main).w;
        c.text(side + floor_div(center_w - w, 2) + off_x, start_y + i * step, line_text, main);
    }

    const QString stamp = now.toString(QStringLiteral("dd.MM.yy  HH:mm"));
    const auto centered_x = [&](const QString &t) {
        const int w = c.text_size(t, footer_font).w;
        return side + floor_div(center_w - w, 2) + off_x;
    };

    if (!st.new_footer_active()) {
        // The stamp is the bottom line and the brand text sits above it: on a 320-dot page with
        // line height 18 they start at 300 and 280.
        const int stamp_y = g.page_h - bottom_margin - footer_line_h;
        c.text(centered_x(stamp), stamp_y + off_y, stamp, footer_font);
        const int brand_y = stamp_y - line_spacing - footer_line_h;
        c.text(centered_x(DEFAULT_FOOTER_TEXT), brand_y + off_y, DEFAULT_FOOTER_TEXT, footer_font);
        return;
    }

    // cur_y moves up from the bottom margin, so the order of these blocks is the order from bottom
    // to top. Each text block ends by leaving the gap for the next one, and a disabled option
    // takes no space.
    int cur_y = g.page_h - bottom_margin;
    if (st.footer_datetime) {
        cur_y -= footer_line_h;
        c.text(centered_x(stamp), cur_y + off_y, stamp, footer_font);
        cur_y -= line_spacing;
    }
    if (st.footer_text) {
        QString brand = st.footer_custom_text.trimmed();
        if (brand.isEmpty()) {
            brand = DEFAULT_FOOTER_TEXT;
        }
        cur_y -= footer_line_h;
        c.text(centered_x(brand), cur_y + off_y, brand, footer_font);
        cur_y -= line_spacing;
    }
    if (st.footer_line) {
        // The line is centred on its y, so half the thickness is enough to keep its lower edge at
        // the gap: 278 with thickness 6 gives 275.
        cur_y -= floor_div(st.footer_line_thickness, 2);
        const int margin = 6;
        // The offset moves the line, but its ends stay out of the side columns. With side 46, page
        // width 464 and offset 10 it runs from 62 to 418 instead of 422.
        const int x1 = std::max(side, side + margin + off_x);
        const int x2 = std::min(g.page_w - side, g.page_w - side - margin + off_x);
        c.line(x1, cur_y + off_y, x2, cur_y + off_y, st.footer_line_thickness);
    }
}

void draw_barcode_layout(LabelCanvas &c,
                         const Geometry &g,
                         const PrintSettings &st,
                         const QString &text,
                         const QString &barcode,
                         const QDateTime &now)
{
    const int off_x = st.offset_x;
    const int off_y = st.offset_y;
    const int side = g.col_side_w();
    const int right_edge = g.page_w - side;
    // A barcode of four characters or fewer is shown whole.
    const QString short_code = last_code_points(barcode, 4);
    const int div_y = trunc_int(g.page_h * 0.7);
    const int div_x = trunc_int(g.page_w * 0.5);
    const int footer_zone_h = g.page_h - div_y;

    const QStringList lines = split_lines(text, false);
    const int n = static_cast<int>(lines.size());
    const double avail_h = static_cast<double>(div_y - 10) / std::max(1, n);
    const int avail_w = avail_width(g, st, 10);
    const Font main = main_font(c, g, st, lines, avail_h, avail_w);

    const QString stamp_date = now.toString(QStringLiteral("dd.MM.yy"));
    const QString stamp_time = now.toString(QStringLiteral("HH:mm"));
    // Same reservation as in avail_width: the footer cells are shifted too, so each gives up twice
    // the offset, but keeps at least 40 % of its width. A cell of 186 dots with offset 10 leaves
    // 158.
    const int shift = 2 * std::abs(off_x);
    const int date_cell_w = right_edge - div_x;
    const int code_cell_w = div_x - side;

    const Font date_font =
        fit_font(c, stamp_date, st.font_family, st.footer_weight, trunc_int(footer_zone_h * 0.45),
                 std::max(date_cell_w - 8 - shift, trunc_int(date_cell_w * 0.4)));
    const Font code_font =
        fit_font(c, short_code, st.font_family, st.footer_weight, trunc_int(footer_zone_h * 0.8),
                 std::max(code_cell_w - 8 - shift, trunc_int(code_cell_w * 0.4)));
    // Line thickness follows the vertical resolution: 203 dpi gives 3 dots, and it never falls
    // below 2.
    const int pen = std::max(2, trunc_int(g.dpi_y / 60.0));

    draw_watermarks(c, g, st.font_family);

    const int raw_h = c.text_size(QStringLiteral("A"), main).h;
    const int step = n > 1 ? trunc_int(raw_h * 0.8) : raw_h;
    const int block_h = raw_h + step * (n - 1);
    const int start_y = floor_div(div_y - block_h, 2) + off_y;
    for (int i = 0; i < n; ++i) {
        const QString &line_text = lines.at(i);
        const int w = c.text_size(line_text, main).w;
        c.text(side + floor_div(g.col_center_w() - w, 2) + off_x, start_y + i * step, line_text,
               main);
    }

    c.line(side, div_y + off_y, right_edge, div_y + off_y, pen);
    // The divider follows the horizontal offset but is held between the side columns, where the
    // horizontal line ends.
    const int vx = clamp(div_x + off_x, side, right_edge);
    c.line(vx, div_y + off_y, vx, g.page_h + off_y, pen);

    // Centres a text in the cell x1..x2, y1..y2 and adds the offsets itself, so callers must pass
    // cell edges without them.
    const auto centered = [&](const QString &t, const Font &font, int x1, int x2, int y1, int y2) {
        const TextSize size = c.text_size(t, font);
        c.text(x1 + floor_div(x2 - x1 - size.w, 2) + off_x,
               y1 + floor_div(y2 - y1 - size.h, 2) + off_y, t, font);
    };
    const int half = floor_div(footer_zone_h, 2);
    centered(stamp_date, date_font, div_x, right_edge, div_y, div_y + half);
    // The time reuses the font fitted to the date. Its cell runs to the page bottom, so it takes
    // the spare dot of an odd zone: 97 splits into 48 and 49.
    centered(stamp_time, date_font, div_x, right_edge, div_y + half, g.page_h);
    centered(short_code, code_font, side, div_x, div_y, g.page_h);
}

} // namespace detail

} // namespace km
