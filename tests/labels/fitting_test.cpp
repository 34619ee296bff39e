/*
 * These tests pin the arithmetic that turns a label text into lines and picks font heights that
 * fit. Text is split first, then the usable width is worked out from the page, the offset and a
 * margin, and the main font is scaled from one measurement per line. Footer-style text uses a
 * separate fit that shrinks at most once. The fake canvas supplies chosen widths and its log shows
 * how often measuring happened.
 */
#include "labels/km_labels.h"
#include "labels/label_layout_detail.h"
#include "tests/labels/fake_canvas.h"
#include "tests/support/test_env.h"

#include <gtest/gtest.h>

namespace km {
namespace {

using test::FakeCanvas;

using km::test::str;

TEST(SplitLines, Examples)
{
    struct Case
    {
        const char *text;
        bool split;
        QStringList lines;
    };
    // A bar takes precedence over word splitting: pieces are trimmed and blank ones dropped, while
    // blanks inside a piece stay. Without a bar, splitting puts the larger half of the words on
    // the first line, so five words give three and two. If only bars remain, the trimmed text is
    // returned as it is. A text of blanks is returned unchanged, so the result has at least one
    // line.
    const Case cases[] = {
        {"123-45", false, {str("123-45")}},
        {"123-45", true, {str("123-45")}},
        {" 12 34 ", false, {str(" 12 34 ")}},
        {"12345", true, {str("12345")}},
        {"A  B", true, {str("A"), str("B")}},
        {"A B C", true, {str("A B"), str("C")}},
        {"A B C D", true, {str("A B"), str("C D")}},
        {"A B C D E", true, {str("A B C"), str("D E")}},
        {"\tA\xC2\xA0\xC2\xA0"
         "B\n",
         true,
         {str("A"), str("B")}},
        {"A B|C", true, {str("A B"), str("C")}},
        {" A | | B ", false, {str("A"), str("B")}},
        {" A | | B ", true, {str("A"), str("B")}},
        {" A  x | B", false, {str("A  x"), str("B")}},
        {"|", false, {str("|")}},
        {"|", true, {str("|")}},
        {" || ", false, {str("||")}},
        {" || ", true, {str("||")}},
        {"", false, {str("")}},
        {"", true, {str("")}},
        {"   ", false, {str("   ")}},
        {"   ", true, {str("   ")}},
        {"ОченьДлинноеСловоБезПробелов", true, {str("ОченьДлинноеСловоБезПробелов")}},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(split_lines(str(c.text), c.split), c.lines) << c.text << " split=" << c.split;
    }
}

TEST(AvailWidth, MarginShiftAndFloor)
{
    struct Case
    {
        int page_w;
        int offset_x;
        int margin;
        int expected;
    };
    // Centre columns 192 and 163 (page widths 240 and 203).
    for (const Case &c : {Case{240, 0, 12, 180}, Case{240, 25, 12, 130}, Case{240, -25, 12, 130},
                          Case{240, 100, 12, 57}, Case{240, -100, 12, 57}, Case{203, 0, 12, 151},
                          Case{203, 25, 12, 101}, Case{203, 100, 12, 48}, Case{240, 0, 10, 182},
                          Case{240, 5, 10, 172}}) {
        // The shift costs its size twice, whichever its sign: 192 - 2 x 25 - 12 = 130. When too
        // little is left, the result stops at 0.3 of the centre column, truncated: 57 for 192 and
        // 48 for 163.
        PrintSettings st;
        st.offset_x = c.offset_x;
        EXPECT_EQ(detail::avail_width(Geometry(c.page_w, 160), st, c.margin), c.expected)
            << c.page_w << " " << c.offset_x;
    }
}

TEST(MainFont, HeightByProportionFromOneMeasurement)
{
    struct Case
    {
        const char *name;
        double avail_h;
        int avail_w;
        int widest_at_100; // -1: all lines empty
        int expected;
    };
    // The height is the smaller of 1.4 x avail_h and 100 x avail_w / widest, truncated and at
    // least 1. For the width limit, 100 x 180 / 250 = 72 beats the cap of 168. In the first case
    // 45 x 1.4 falls just under 63 in double, hence 62.
    const Case cases[] = {
        {"height cap uses 1.4 in double", 45.0, 10000, 10, 62},
        {"width limit", 120.0, 180, 250, 72},
        {"empty lines: height alone", 120.0, 180, -1, 168},
        {"no width: height 1", 120.0, 0, 250, 1},
        {"negative height: height 1", -5.0, 180, 250, 1},
        {"long word scaled to fit", 118.0, 180, 1100, 16},
    };
    for (const Case &c : cases) {
        FakeCanvas canvas;
        canvas.width = [&](const QString &t, const Font &) {
            return t.isEmpty() ? 0 : (t == QStringLiteral("wide") ? c.widest_at_100 : 7);
        };
        PrintSettings st;
        st.font_family = QStringLiteral("Tahoma");
        st.main_weight = 800;
        // The widest line comes second, so a result based on the first line alone would be too
        // large.
        const QStringList lines = c.widest_at_100 < 0
                                      ? QStringList{QString(), QString()}
                                      : QStringList{QStringLiteral("a"), QStringLiteral("wide")};
        const Font f =
            detail::main_font(canvas, Geometry(240, 160), st, lines, c.avail_h, c.avail_w);
        EXPECT_EQ(f, Font(QStringLiteral("Tahoma"), c.expected, 800)) << c.name;
        // Every line measured once, in order, at height 100; the result is not measured.
        QStringList expected_calls;
        for (const QString &line : lines) {
            expected_calls.append(QStringLiteral("size %1 Tahoma/100/800").arg(line));
        }
        EXPECT_EQ(canvas.calls, expected_calls) << c.name;
    }
}

TEST(FitFont, ShrinksOnceWhenWider)
{
    struct Case
    {
        double height;
        double max_w;
        int text_w;
        int expected;
    };
    // Text wider than max_w scales the height by max_w / text_w and truncates: 72 x 150 / 200 =
    // 54, and 50 x 37 / 38 gives 48. An exact fit keeps its height. A max_w of zero or less means
    // no limit, and the result does not drop below 1.
    for (const Case &c : {Case{72, 150, 200, 54}, Case{50, 37, 51, 36}, Case{50, 37, 37, 50},
                          Case{50, 37, 38, 48}, Case{50, 0, 500, 50}, Case{50, -3, 500, 50},
                          Case{40.9, 1000, 10, 40}, Case{0.5, 1000, 10, 1}, Case{10, 1, 1000, 1}}) {
        FakeCanvas canvas;
        canvas.width = [&](const QString &, const Font &) { return c.text_w; };
        const Font f = fit_font(canvas, QStringLiteral("05.03.25"), QStringLiteral("Arial"), 800,
                                c.height, c.max_w);
        EXPECT_EQ(f, Font(QStringLiteral("Arial"), c.expected, 800))
            << c.height << " " << c.max_w << " " << c.text_w;
        ASSERT_EQ(canvas.calls.size(), 1) << "measured once";
        // The height is truncated and raised to 1 before measuring, so 0.5 is measured at 1 and
        // 40.9 at 40.
        EXPECT_EQ(canvas.calls.front(), QStringLiteral("size 05.03.25 Arial/%1/800")
                                            .arg(std::max(1, static_cast<int>(c.height))));
    }
}

TEST(Clamp, LowerBoundWins)
{
    EXPECT_EQ(detail::clamp(5, 0, 10), 5);
    EXPECT_EQ(detail::clamp(-3, 0, 10), 0);
    EXPECT_EQ(detail::clamp(12, 0, 10), 10);
    // With crossed bounds the upper one is applied first and the lower one last: 5 becomes 4, then
    // 8. std::clamp has undefined behaviour for such bounds.
    EXPECT_EQ(detail::clamp(5, 8, 4), 8);
}

TEST(Arithmetic, FloorDivisionTowardMinusInfinity)
{
    // Plain C++ division would give -2 here. Centring text that is wider than its column depends
    // on the floor, as a spare width of -5 must move it 3 dots left.
    EXPECT_EQ(detail::floor_div(-5, 2), -3);
    EXPECT_EQ(detail::floor_div(-7, 2), -4);
    EXPECT_EQ(detail::floor_div(-4, 2), -2);
    EXPECT_EQ(detail::floor_div(5, 2), 2);
    // Truncation goes towards zero, so this is -16 where a floor would give -17.
    EXPECT_EQ(detail::trunc_int(-16.8), -16);
}

} // namespace
} // namespace km
