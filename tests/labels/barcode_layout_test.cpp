/*
 * Checks how label text, a barcode, print settings and a moment become an exact list of canvas
 * calls. The tests hand draw_label a FakeCanvas, which records text measurements and drawing as
 * strings in calls, while drawn() gives the drawing calls alone. A test may replace the canvas's
 * width rule first, because the measured widths decide both the font heights and the positions.
 * Most expectations are whole strings compared in order, so a one-dot shift, a reordered call or
 * an extra measurement fails them. The last test also installs a counting clock and has to remove
 * it again before it ends.
 */
#include "foundation/clock.h"
#include "labels/km_labels.h"
#include "tests/labels/fake_canvas.h"
#include "tests/support/test_env.h"

#include <gtest/gtest.h>

namespace km {
namespace {

using test::FakeCanvas;

// The single-digit day and month make the expected 05.03.25 show zero padding as well as
// day-month-year order.
const QDateTime MOMENT(QDate(2025, 3, 5), QTime(14, 7));
const QString BARCODE = QStringLiteral("4600000012345");

using km::test::str;

QStringList lines_of(std::initializer_list<const char *> items)
{
    QStringList out;
    for (const char *item : items) {
        out.append(str(item));
    }
    return out;
}

// With no arguments this gives the unshifted barcode layout; the fields not set here keep their
// PrintSettings defaults.
PrintSettings barcode_settings(int offset_x = 0, int offset_y = 0)
{
    PrintSettings st;
    st.template_name = TEMPLATE_BARCODE;
    st.offset_x = offset_x;
    st.offset_y = offset_y;
    return st;
}

TEST(LayoutChoice, TemplateStatusTextAndBarcode)
{
    struct Case
    {
        QString template_name;
        const char *text;
        std::optional<QString> barcode;
        const char *expected;
    };
    // The barcode layout needs the barcode template, a barcode with something other than white
    // space, and a text that is not a status. Status texts match exactly: the lower-case form and
    // the one with a trailing space are treated as ordinary numbers and keep the barcode layout.
    const Case cases[] = {
        {TEMPLATE_BARCODE, "123", BARCODE, "barcode"},
        {TEMPLATE_BARCODE, "123", str(" "), "standard"},
        {TEMPLATE_BARCODE, "123", str(""), "standard"},
        {TEMPLATE_BARCODE, "123", std::nullopt, "standard"},
        {TEMPLATE_BARCODE, "ИЗЛИШЕК", BARCODE, "standard"},
        {TEMPLATE_BARCODE, "БРАК", BARCODE, "standard"},
        {TEMPLATE_BARCODE, "для ПВЗ", BARCODE, "standard"},
        {TEMPLATE_BARCODE, "ПОСТАВЩИК", BARCODE, "standard"},
        {TEMPLATE_BARCODE, "излишек", BARCODE, "barcode"},
        {TEMPLATE_BARCODE, "ИЗЛИШЕК ", BARCODE, "barcode"},
        {TEMPLATE_STANDARD, "123", BARCODE, "standard"},
        {QString(), "123", BARCODE, "standard"},
        {str("С номером ШК"), "123", BARCODE, "standard"},
    };
    for (const Case &c : cases) {
        PrintSettings st;
        st.template_name = c.template_name;
        FakeCanvas canvas;
        const QString used =
            draw_label(canvas, Geometry(240, 160), st, str(c.text), false, c.barcode, MOMENT);
        EXPECT_EQ(used, str(c.expected)) << c.text << " / " << c.template_name.toStdString();
        // Each layout's first call tells them apart: the standard one measures the footer font.
        EXPECT_EQ(canvas.calls.front() == QStringLiteral("size A Arial/18/800"),
                  used == QStringLiteral("standard"));
    }
}

TEST(CleanBarcode, TrimsWhiteSpaceAndRefusesStatusTexts)
{
    EXPECT_EQ(clean_barcode(str("1"), str(" \t4600000012345\n")), BARCODE);
    // A no-break space in front and an ideographic space behind are trimmed as well, while the
    // inner space stays. The literal is split because a hex escape takes in every hex digit that
    // follows, so the 12 would otherwise become part of it.
    EXPECT_EQ(clean_barcode(str("1"), str("\xC2\xA0"
                                          "12 34\xE3\x80\x80")),
              str("12 34"));
    EXPECT_EQ(clean_barcode(str("1"), str(" \t\r\n")), std::nullopt);
    EXPECT_EQ(clean_barcode(str("1"), std::nullopt), std::nullopt);
    EXPECT_EQ(clean_barcode(str("БРАК"), BARCODE), std::nullopt);
    // The status check sees the text untrimmed: one leading space makes it an ordinary text, and
    // the barcode is accepted.
    EXPECT_EQ(clean_barcode(str(" БРАК"), BARCODE), BARCODE);
}

// 240 x 160 at 203 dpi. The fake canvas makes "12345" 200 dots wide at height 100 (font 91),
// the date 67 wide at 21 and "2345" 60 wide at 38: no shrinking.
TEST(BarcodeLayout, WorkedExampleCallByCall)
{
    FakeCanvas canvas;
    EXPECT_EQ(draw_label(canvas, Geometry(240, 160), barcode_settings(), QStringLiteral("12345"),
                         false, BARCODE, MOMENT),
              QStringLiteral("barcode"));
    // The three fits are measured before anything is drawn; later each text is measured again at
    // its final font, just before it is drawn. The number is 200 wide at 100, so a limit of 182
    // gives font 91, and it starts at 24 + (192 - 182) / 2 = 29. The date starts at 120 + (96 -
    // 67) / 2 = 134, with the half dot dropped, and the code at 24 + (96 - 60) / 2 = 42.
    EXPECT_EQ(canvas.calls, lines_of({
                                "size 12345 Arial/100/900",
                                "size 05.03.25 Arial/21/800",
                                "size 2345 Arial/38/800",
                                "text 2,156 www.kemri.pro Arial/19/700/9/900",
                                "text 219,156 www.kemri.pro Arial/19/700/9/900",
                                "size A Arial/91/900",
                                "size 12345 Arial/91/900",
                                "text 29,10 12345 Arial/91/900",
                                "line 24,112-216,112 t3",
                                "line 120,112-120,160 t3",
                                "size 05.03.25 Arial/21/800",
                                "text 134,113 05.03.25 Arial/21/800",
                                "size 14:07 Arial/21/800",
                                "text 147,137 14:07 Arial/21/800",
                                "size 2345 Arial/38/800",
                                "text 42,117 2345 Arial/38/800",
                            }));
}

// The width limits of the date and code fonts show when both texts are 100 dots wide.
TEST(BarcodeLayout, OffsetsAndWidthLimits)
{
    struct Case
    {
        int offset_x;
        int offset_y;
        QStringList drawn;
    };
    // The widths available to the texts shrink by twice the horizontal offset, whatever its sign:
    // 5 turns 88 into 78 and 182 into 172. The date font follows as 21 x 88 / 100 = 18, then 21 x
    // 78 / 100 = 16. The vertical offset moves the lines and texts but leaves the font sizes
    // alone. At 150 the divider is held at the edge while the texts still move the full distance,
    // so the date lands at 118 + 150 = 268.
    const Case cases[] = {
        // Limits 88: date 18 high, code 33 high.
        {0, 0,
         lines_of({"text 29,10 12345 Arial/91/900", "line 24,112-216,112 t3",
                   "line 120,112-120,160 t3", "text 118,115 05.03.25 Arial/18/800",
                   "text 150,139 14:07 Arial/18/800", "text 22,119 2345 Arial/33/800"})},
        // Shift 10: limits 78 (date 16, code 29), number width 172 (font 86).
        {5, -3,
         lines_of({"text 39,10 12345 Arial/86/900", "line 24,109-216,109 t3",
                   "line 125,109-125,157 t3", "text 123,113 05.03.25 Arial/16/800",
                   "text 157,137 14:07 Arial/16/800", "text 27,118 2345 Arial/29/800"})},
        // Limits at their 40% floor of 38 (date 7, code 14), number width at its floor of 57 (font
        // 28); the divider stays at right_edge.
        {150, 0,
         lines_of({"text 242,42 12345 Arial/28/900", "line 24,112-216,112 t3",
                   "line 216,112-216,160 t3", "text 268,120 05.03.25 Arial/7/800",
                   "text 311,144 14:07 Arial/7/800", "text 172,129 2345 Arial/14/800"})},
        {-150, 0,
         lines_of({"text -58,42 12345 Arial/28/900", "line 24,112-216,112 t3",
                   "line 24,112-24,160 t3", "text -32,120 05.03.25 Arial/7/800",
                   "text 11,144 14:07 Arial/7/800", "text -128,129 2345 Arial/14/800"})},
    };
    for (const Case &c : cases) {
        FakeCanvas canvas;
        // The width stays 100 whatever the font height, so even the reduced font is wider than its
        // 96-dot cell and the text starts 2 dots left of it: 120 - 2 = 118.
        canvas.width = [](const QString &t, const Font &f) {
            if (t == QStringLiteral("05.03.25") || t == QStringLiteral("2345")) {
                return 100;
            }
            return FakeCanvas::default_width(t, f);
        };
        draw_label(canvas, Geometry(240, 160), barcode_settings(c.offset_x, c.offset_y),
                   QStringLiteral("12345"), false, BARCODE, MOMENT);
        // The watermarks never move.
        const QStringList drawn = canvas.drawn();
        // The first two drawing calls are compared apart from the rest, so the expected lists in
        // the cases leave them out.
        EXPECT_EQ(drawn.mid(0, 2), lines_of({"text 2,156 www.kemri.pro Arial/19/700/9/900",
                                             "text 219,156 www.kemri.pro Arial/19/700/9/900"}));
        EXPECT_EQ(drawn.mid(2), c.drawn) << c.offset_x << "," << c.offset_y;
    }
}

TEST(BarcodeLayout, CellsAndPlacementEdges)
{
    struct Case
    {
        const char *name;
        int page_w;
        int page_h;
        int dpi_y;
        const char *text;
        bool split;
        const char *barcode;
        int date_w; // width of the date at any height; -1: the fake's rule
        QStringList drawn;
    };
    // Halves round down, also below zero. A date 103 wide in a 96-dot cell gives -7 / 2 = -4,
    // hence 120 - 4 = 116; truncation would give 117. For two lines at font 71 the pitch is 56 and
    // the block 71 + 56 = 127 high, so it starts at (112 - 127) / 2 = -8 and the second line at
    // 48. On the tiny page the fonts stop at height 1.
    const Case cases[] = {
        {"odd width: date cell 97 wide", 241, 160, 203, "12345", false, "12345", -1,
         lines_of({"text 29,10 12345 Arial/91/900", "line 24,112-217,112 t3",
                   "line 120,112-120,160 t3", "text 135,113 05.03.25 Arial/21/800",
                   "text 147,137 14:07 Arial/21/800", "text 42,117 2345 Arial/38/800"})},
        {"date 7 wider than its cell: floor to the left", 240, 160, 203, "12345", false, "12345",
         103,
         lines_of({"text 29,10 12345 Arial/91/900", "line 24,112-216,112 t3",
                   "line 120,112-120,160 t3", "text 116,115 05.03.25 Arial/17/800",
                   "text 151,139 14:07 Arial/17/800", "text 42,117 2345 Arial/38/800"})},
        {"two lines by bar, pitch trunc(0.8 x 71)", 240, 160, 203, "12|34", false, "12", -1,
         lines_of({"text 92,-8 12 Arial/71/900", "text 92,48 34 Arial/71/900",
                   "line 24,112-216,112 t3", "line 120,112-120,160 t3",
                   "text 134,113 05.03.25 Arial/21/800", "text 147,137 14:07 Arial/21/800",
                   "text 57,117 12 Arial/38/800"})},
        {"split flag ignored", 240, 160, 300, "12 34", true, "12 34", -1,
         lines_of({"text 29,10 12 34 Arial/91/900", "line 24,112-216,112 t5",
                   "line 120,112-120,160 t5", "text 134,113 05.03.25 Arial/21/800",
                   "text 147,137 14:07 Arial/21/800", "text 42,117 2 34 Arial/38/800"})},
        {"tiny page", 10, 8, 203, "1", false, "2345", -1,
         lines_of({"text 5,2 1 Arial/1/900", "line 1,5-9,5 t3", "line 5,5-5,8 t3",
                   "text 5,5 05.03.25 Arial/1/800", "text 6,6 14:07 Arial/1/800",
                   "text 2,6 2345 Arial/1/800"})},
    };
    for (const Case &c : cases) {
        FakeCanvas canvas;
        canvas.width = [&](const QString &t, const Font &f) {
            return (c.date_w >= 0 && t == QStringLiteral("05.03.25"))
                       ? c.date_w
                       : FakeCanvas::default_width(t, f);
        };
        draw_label(canvas, Geometry(c.page_w, c.page_h, 203, c.dpi_y), barcode_settings(),
                   str(c.text), c.split, str(c.barcode), MOMENT);
        const QStringList drawn = canvas.drawn();
        EXPECT_EQ(drawn.mid(2), c.drawn) << c.name;
        // Each number line measured twice (fitting, centring), two font fits, "A" and the
        // three centred texts: nothing is skipped, however small the page.
        const auto n = drawn.size() - 7;
        EXPECT_EQ(canvas.calls.size() - drawn.size(), 2 * n + 6) << c.name;
    }
}

TEST(BarcodeLayout, NumberBlockTallerThanZoneStartsAboveTop)
{
    FakeCanvas canvas;
    canvas.width = [](const QString &t, const Font &f) {
        // The width grows with the height here, 155 dots at 100, so the fit enlarges the font past
        // 100. Only the width limits it, which is how the block becomes taller than its 112-dot
        // zone.
        return t == QStringLiteral("X") ? 155 * f.height() / 100 : FakeCanvas::default_width(t, f);
    };
    draw_label(canvas, Geometry(240, 160), barcode_settings(), QStringLiteral("X"), false, BARCODE,
               MOMENT);
    // Font 117 (182 x 100 / 155): (112 - 117) halved is -3.
    EXPECT_EQ(canvas.drawn().at(2), QStringLiteral("text 29,-3 X Arial/117/900"));
}

TEST(BarcodeLayout, PenByResolution)
{
    // The expected pens equal dpi_y / 60 truncated, with a minimum of 2: 180 gives 3, 179 gives 2,
    // and 96 gives 2 instead of 1. The horizontal resolution stays at 203 throughout, so the pen
    // follows the vertical one.
    for (const auto &[dpi_y, pen] :
         {std::pair{203, 3}, {300, 5}, {600, 10}, {180, 3}, {179, 2}, {96, 2}}) {
        FakeCanvas canvas;
        draw_label(canvas, Geometry(240, 160, 203, dpi_y), barcode_settings(), str("1"), false,
                   BARCODE, MOMENT);
        // Index 3 is the horizontal line, after two watermarks and one number line; a text of two
        // lines would move it.
        EXPECT_TRUE(canvas.drawn().at(3).endsWith(QStringLiteral(" t%1").arg(pen))) << dpi_y;
    }
}

TEST(BarcodeLayout, LastFourCharactersAreCodePoints)
{
    struct Case
    {
        const char *barcode;
        const char *code;
    };
    // Each emoji takes two UTF-16 units in a QString. Taking the last four units of 9, emoji, 1,
    // 2, 3 would cut the emoji in half, whereas four code points keep it whole. Barcodes shorter
    // than four characters are printed in full, and outer spaces are removed before counting.
    for (const Case &c : {Case{" 4600000012345 ", "2345"}, Case{"12345", "2345"},
                          Case{"1234", "1234"}, Case{"12", "12"}, Case{"12 34", "2 34"},
                          Case{"9\xF0\x9F\x98\x80"
                               "123",
                               "\xF0\x9F\x98\x80"
                               "123"},
                          Case{"x\xF0\x9F\x98\x80\xF0\x9F\x98\x81"
                               "12",
                               "\xF0\x9F\x98\x80\xF0\x9F\x98\x81"
                               "12"}}) {
        FakeCanvas canvas;
        draw_label(canvas, Geometry(240, 160), barcode_settings(), str("1"), false, str(c.barcode),
                   MOMENT);
        const QString last = canvas.drawn().last();
        EXPECT_TRUE(last.startsWith(QStringLiteral("text ")));
        // The fields are the word text, the position, the code and the font. Taking everything
        // from the third field to the last but one keeps a code with an inner space, such as 2 34,
        // in one piece.
        EXPECT_EQ(last.section(QLatin1Char(' '), 2, -2), str(c.code)) << c.barcode;
    }
}

TEST(DrawLabel, ReadsTheLocalClockOncePerLabelWhenNoTimeIsGiven)
{
    int reads = 0;
    // Each read is a minute later than the one before, starting at 23:59 on New Year's Eve. If one
    // label read the clock separately for its date and its time, the second read would already
    // show 00:00.
    set_clock([&reads] {
        ++reads;
        return QDateTime(QDate(2025, 12, 31), QTime(23, 59)).addSecs(60 * (reads - 1));
    });
    FakeCanvas barcode_canvas;
    draw_label(barcode_canvas, Geometry(240, 160), barcode_settings(), str("1"), false, BARCODE);
    EXPECT_EQ(reads, 1);
    const QStringList drawn = barcode_canvas.drawn();
    // Indexes 5 and 6 are the date and the time: two watermarks, one number line and two ruled
    // lines come before them.
    EXPECT_TRUE(drawn.at(5).contains(QStringLiteral(" 31.12.25 "))) << drawn.at(5).toStdString();
    EXPECT_TRUE(drawn.at(6).contains(QStringLiteral(" 23:59 "))) << drawn.at(6).toStdString();

    FakeCanvas standard_canvas;
    draw_label(standard_canvas, Geometry(240, 160), PrintSettings(), str("1"));
    EXPECT_EQ(reads, 2);
    // The second label gets the second read, 23:59 plus 60 seconds, so day, month and year all
    // roll over together.
    EXPECT_TRUE(standard_canvas.drawn().at(3).contains(QStringLiteral(" 01.01.26  00:00 ")));

    FakeCanvas given;
    draw_label(given, Geometry(240, 160), PrintSettings(), str("1"), false, std::nullopt, MOMENT);
    // A moment passed in replaces the clock entirely, so the count stays at 2.
    EXPECT_EQ(reads, 2);
    // The installed function holds a reference to the local counter, so it has to go before this
    // test returns; otherwise a later clock read would use a dead variable.
    set_clock({});
}

} // namespace
} // namespace km
