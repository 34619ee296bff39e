/*
 * These tests fix the value types and constants that the label layouts build on: font identity,
 * default print settings, column widths, fixed texts and character counting. The layouts read
 * these values directly, so a changed default or rounding shifts drawn positions elsewhere.
 */
#include "labels/km_labels.h"

#include <gtest/gtest.h>

#include <unordered_set>

namespace km {
namespace {

TEST(Font, EqualsAndHashesByAllFiveFields)
{
    const Font base(QStringLiteral("Arial"), 100, 900);
    const Font same(QStringLiteral("Arial"), 100, 900, 0, 0);
    EXPECT_EQ(base, same);
    EXPECT_EQ(qHash(base), qHash(same));
    EXPECT_EQ(std::hash<Font>()(base), std::hash<Font>()(same));

    // Each entry differs from the base in one field, so a field left out of the comparison would
    // make one pair equal. The last shows that family names are case sensitive.
    const Font others[] = {
        Font(QStringLiteral("Arial"), 100, 800),
        Font(QStringLiteral("Arial"), 100, 900, 0, 900),
        Font(QStringLiteral("Arial"), 100, 900, 5, 0),
        Font(QStringLiteral("Arial"), 99, 900),
        Font(QStringLiteral("arial"), 100, 900),
    };
    std::unordered_set<Font> distinct{base};
    for (const Font &other : others) {
        EXPECT_NE(base, other) << other.family().toStdString() << other.height();
        distinct.insert(other);
    }
    // The base and its five variants stay apart in a set that relies on both std::hash and
    // equality.
    EXPECT_EQ(distinct.size(), 6u);
}

TEST(PrintSettings, DefaultsAndFooterStyle)
{
    const PrintSettings st;
    EXPECT_EQ(st.template_name, QStringLiteral("Стандартная"));
    EXPECT_EQ(st.font_family, QStringLiteral("Arial"));
    EXPECT_EQ(st.main_weight, 900);
    EXPECT_EQ(st.footer_weight, 800);
    EXPECT_EQ(st.footer_line_thickness, 6);
    EXPECT_EQ(st.offset_x, 0);
    EXPECT_EQ(st.offset_y, 0);
    EXPECT_TRUE(st.printer_name.isEmpty());
    EXPECT_TRUE(st.label_size.isEmpty());
    EXPECT_TRUE(st.footer_custom_text.isEmpty());
    EXPECT_FALSE(st.footer_line || st.footer_text || st.footer_datetime);
    EXPECT_FALSE(st.new_footer_active());

    // Any one of the three flags is enough to switch the footer style, so each is set alone on
    // fresh settings.
    for (bool PrintSettings::*option : {&PrintSettings::footer_line, &PrintSettings::footer_text,
                                        &PrintSettings::footer_datetime}) {
        PrintSettings one;
        one.*option = true;
        EXPECT_TRUE(one.new_footer_active());
    }
}

TEST(Geometry, ColumnsAndResolutionDefaults)
{
    struct Case
    {
        int page_w;
        int side;
        int center;
    };
    // A side column is a tenth of the page, rounded down, and the centre takes the rest: 203 gives
    // 20 and 203 - 2 x 20 = 163. Below 10 dots the side columns vanish and the centre is the whole
    // page.
    for (const Case &c : {Case{240, 24, 192}, Case{203, 20, 163}, Case{39, 3, 33}, Case{9, 0, 9},
                          Case{463, 46, 371}}) {
        const Geometry g(c.page_w, 160);
        EXPECT_EQ(g.col_side_w(), c.side) << c.page_w;
        EXPECT_EQ(g.col_center_w(), c.center) << c.page_w;
        EXPECT_EQ(g.dpi_x, 203);
        EXPECT_EQ(g.dpi_y, 203);
    }
    Geometry g(240, 160, 300, 600);
    EXPECT_EQ(g.dpi_x, 300);
    EXPECT_EQ(g.dpi_y, 600);
    g.page_w = 203; // computed afresh on every read
    EXPECT_EQ(g.col_side_w(), 20);
}

TEST(Constants, TemplatesStatusTextsAndFixedTexts)
{
    EXPECT_EQ(TEMPLATE_STANDARD, QStringLiteral("Стандартная"));
    EXPECT_EQ(TEMPLATE_BARCODE, QStringLiteral("С номером ШК и датой"));
    EXPECT_EQ(STATUS_TEXTS, (QStringList{QStringLiteral("БРАК"), QStringLiteral("ИЗЛИШЕК"),
                                         QStringLiteral("для ПВЗ"), QStringLiteral("ПОСТАВЩИК")}));
    // The count matters to the watermark's length, which is the font width times these 13
    // characters.
    EXPECT_EQ(code_point_count(WATERMARK_TEXT), 13);
    EXPECT_EQ(code_point_count(DEFAULT_FOOTER_TEXT), 9);
    // A bar separates lines in split_lines.
    EXPECT_FALSE(WATERMARK_TEXT.contains(QLatin1Char('|')));
}

TEST(CodePoints, CountsCharactersNotUtf16Units)
{
    EXPECT_EQ(code_point_count(QString()), 0);
    EXPECT_EQ(code_point_count(QStringLiteral("БРАК")), 4);
    // The emoji takes two UTF-16 units, so the string has size 4 but 3 characters. The literal is
    // broken before the b because a hex escape would otherwise swallow it as another digit.
    EXPECT_EQ(code_point_count(QString::fromUtf8("a\xF0\x9F\x98\x80"
                                                 "b")),
              3);
}

} // namespace
} // namespace km
