/*
 * These tests draw labels on the fake canvas and compare its log with positions worked out by
 * hand. Drawing starts by measuring the footer font and the text, then come the watermarks, the
 * main text, and the footer from the bottom row upwards. The footer decides how much height is
 * left for the main text, and the offsets narrow and move the text but leave the watermarks in
 * place. Since the log is ordered, swapping two calls fails a test just as a wrong coordinate
 * does.
 */
#include "labels/km_labels.h"
#include "tests/labels/fake_canvas.h"

#include <gtest/gtest.h>

namespace km {
namespace {

using test::FakeCanvas;

const QDateTime MOMENT(QDate(2025, 3, 5), QTime(14, 7));

QStringList lines_of(std::initializer_list<const char *> items)
{
    // The items are read as UTF-8, which is how the expected log lines are written in this source.
    QStringList out;
    for (const char *item : items) {
        out.append(QString::fromUtf8(item));
    }
    return out;
}

// On a 240 x 160 label with the fake canvas, "12345" is 200 dots wide at height 100, so its
// font is 90 high unless the height limit is lower.
TEST(StandardLayout, WorkedExampleCallByCall)
{
    FakeCanvas canvas;
    const QString result = draw_label(canvas, Geometry(240, 160), PrintSettings(),
                                      QStringLiteral("12345"), false, std::nullopt, MOMENT);
    EXPECT_EQ(result, QStringLiteral("standard"));
    // The main font is 100 x (192 - 12) / 200 = 90 high and the text 180 wide, so x is 24 + (192 -
    // 180) / 2 = 30. The footer leaves 118 dots above it, so y is (118 - 90) / 2 = 14. The date
    // has 15 characters, 108 dots at height 18, which gives x 66. With no footer option set, the
    // date and the default text are still drawn.
    EXPECT_EQ(canvas.calls, lines_of({
                                "size A Arial/18/800",
                                "size 12345 Arial/100/900",
                                "text 2,156 www.kemri.pro Arial/19/700/9/900",
                                "text 219,156 www.kemri.pro Arial/19/700/9/900",
                                "size A Arial/90/900",
                                "size 12345 Arial/90/900",
                                "text 30,14 12345 Arial/90/900",
                                "size 05.03.25  14:07 Arial/18/800",
                                "text 66,140 05.03.25  14:07 Arial/18/800",
                                "size @kemrizud Arial/18/800",
                                "text 88,120 @kemrizud Arial/18/800",
                            }));
}

TEST(StandardLayout, FooterVariants)
{
    struct Case
    {
        const char *name;
        bool line;
        bool text;
        bool datetime;
        const char *custom;
        int offset_x;
        int offset_y;
        QStringList drawn; // after the two watermarks
    };
    const QString wm = QStringLiteral("www.kemri.pro Arial/19/700/9/900");
    // The number is centred in what the footer leaves: all three parts take 52 dots, so y is (108
    // - 90) / 2 = 9, while the line alone leaves 148 and gives 29. With offset 10 the line would
    // run from 40 to 220, but it is cut at 216, where the right side column begins.
    const Case cases[] = {
        {"all three, thickness 6", true, true, true, "  abc ", 0, 0,
         lines_of({"text 30,9 12345 Arial/90/900", "text 66,140 05.03.25  14:07 Arial/18/800",
                   "text 109,120 abc Arial/18/800", "line 30,115-210,115 t6"})},
        {"line only", true, false, false, "", 0, 0,
         lines_of({"text 30,29 12345 Arial/90/900", "line 30,155-210,155 t6"})},
        {"date only", false, false, true, "", 0, 0,
         lines_of({"text 30,23 12345 Arial/90/900", "text 66,140 05.03.25  14:07 Arial/18/800"})},
        {"blank custom text gives the default", false, true, false, " \t ", 0, 0,
         lines_of({"text 30,23 12345 Arial/90/900", "text 88,140 @kemrizud Arial/18/800"})},
        {"bar in footer text is plain text", false, true, false, "a|b", 0, 0,
         lines_of({"text 30,23 12345 Arial/90/900", "text 109,140 a|b Arial/18/800"})},
        // off_x narrows the main font's width to 160: height 80, 160 wide.
        {"offset right: the line's right end stops at the column edge", true, false, false, "", 10,
         5, lines_of({"text 50,39 12345 Arial/80/900", "line 40,160-216,160 t6"})},
        {"offset left: the line's left end stops at the column edge", true, false, false, "", -10,
         -5, lines_of({"text 30,29 12345 Arial/80/900", "line 24,150-200,150 t6"})},
        {"older footer moves with the offsets", false, false, false, "", 10, 5,
         lines_of({"text 50,24 12345 Arial/80/900", "text 76,145 05.03.25  14:07 Arial/18/800",
                   "text 98,125 @kemrizud Arial/18/800"})},
    };
    for (const Case &c : cases) {
        PrintSettings st;
        st.footer_line = c.line;
        st.footer_text = c.text;
        st.footer_datetime = c.datetime;
        st.footer_custom_text = QString::fromUtf8(c.custom);
        st.offset_x = c.offset_x;
        st.offset_y = c.offset_y;
        FakeCanvas canvas;
        draw_label(canvas, Geometry(240, 160), st, QStringLiteral("12345"), false, std::nullopt,
                   MOMENT);
        // The watermark positions are the same for every case, including those with offsets.
        QStringList expected{QStringLiteral("text 2,156 ") + wm,
                             QStringLiteral("text 219,156 ") + wm};
        expected += c.drawn;
        // Measuring calls are left out of this comparison, so it covers only what ends up on the
        // label and in which order.
        EXPECT_EQ(canvas.drawn(), expected) << c.name;
        // The footer font is measured first on every label, whatever is drawn.
        EXPECT_EQ(canvas.calls.front(), QStringLiteral("size A Arial/18/800")) << c.name;
    }
}

TEST(StandardLayout, FooterTallerThanLabelIsDrawnAllTheSame)
{
    PrintSettings st;
    st.footer_line = st.footer_text = st.footer_datetime = true;
    FakeCanvas canvas;
    draw_label(canvas, Geometry(240, 40), st, QStringLiteral("7"), false, std::nullopt, MOMENT);
    const QStringList drawn = canvas.drawn();
    // Two watermarks, the number, the date, the footer text and the line make six. The check must
    // stop the test here, since the lines below index into the list.
    ASSERT_EQ(drawn.size(), 6);
    // main_zone_h is -12: the main font falls to height 1, the block starts above the top.
    EXPECT_EQ(drawn[2], QStringLiteral("text 120,-7 7 Arial/1/900"));
    // Footer rows are placed from the bottom edge, 40 - 20 = 20, then 0, and the line lands at -5.
    // Nothing is dropped or moved for lying above the label.
    EXPECT_EQ(drawn[3], QStringLiteral("text 66,20 05.03.25  14:07 Arial/18/800"));
    EXPECT_EQ(drawn[4], QStringLiteral("text 88,0 @kemrizud Arial/18/800"));
    EXPECT_EQ(drawn[5], QStringLiteral("line 30,-5-210,-5 t6"));
}

TEST(StandardLayout, MainTextPlacement)
{
    struct Case
    {
        const char *name;
        const char *text;
        bool split;
        int line_w; // width of a line at the main font's height; -1: the fake's rule
        int raw_h;  // height of "A" in the main font; -1: the font height
        QStringList lines;
    };
    // The single W has a height cap of 118 x 1.4, cut to 165, so y is (118 - 165) / 2 = -23.5,
    // floored to -24. A width of 187 leaves 5 spare dots and 2 go to the left, giving x 26. A
    // width of 197 leaves -5, floored to -3, giving x 21.
    const Case cases[] = {
        {"line as wide as the centre column", "W", false, 192, -1,
         lines_of({"text 24,-24 W Arial/165/900"})},
        {"5 dots narrower: spare dot on the right", "W", false, 187, -1,
         lines_of({"text 26,-24 W Arial/165/900"})},
        {"5 dots wider: floor to the left", "W", false, 197, -1,
         lines_of({"text 21,-24 W Arial/165/900"})},
        // Two lines: avail_h 59, height cap 82; "A" measures 101, pitch 80, block 181.
        {"two lines, pitch trunc(0.8 x 101)", "12|34", false, -1, 101,
         lines_of({"text 87,-32 12 Arial/82/900", "text 87,48 34 Arial/82/900"})},
        {"split by words", "12 34", true, -1, 90,
         lines_of({"text 87,-22 12 Arial/82/900", "text 87,50 34 Arial/82/900"})},
        // Blanks around a one-line text are kept and counted when centring.
        {"surrounding blanks kept", " 12 ", false, -1, -1,
         lines_of({"text 30,3  12  Arial/112/900"})},
        {"empty text is one empty line", "", false, -1, -1,
         lines_of({"text 120,-24  Arial/165/900"})},
    };
    for (const Case &c : cases) {
        FakeCanvas canvas;
        // W reports 10 dots at height 100, the measuring height, so width never limits its font.
        // At the final height it reports the case's own width, which lets centring be tested apart
        // from font fitting.
        canvas.width = [&](const QString &t, const Font &f) {
            if (c.line_w >= 0 && f.height() != 100 && t == QStringLiteral("W")) {
                return c.line_w;
            }
            return t == QStringLiteral("W") ? 10 : FakeCanvas::default_width(t, f);
        };
        canvas.height = [&](const QString &t, const Font &f) {
            // Only the A in weight 900 gets the special height. The footer font measures an A too,
            // in weight 800, and must keep its own height or the main zone would change.
            return (c.raw_h >= 0 && t == QStringLiteral("A") && f.weight() == 900) ? c.raw_h
                                                                                   : f.height();
        };
        draw_label(canvas, Geometry(240, 160), PrintSettings(), QString::fromUtf8(c.text), c.split,
                   std::nullopt, MOMENT);
        const QStringList drawn = canvas.drawn();
        // The first two drawn lines are the watermarks, and the footer after the main lines is
        // ignored here.
        EXPECT_EQ(drawn.mid(2, c.lines.size()), c.lines) << c.name;
    }
}

TEST(StandardLayout, ShortLabelStillDrawsEverything)
{
    FakeCanvas canvas;
    draw_label(canvas, Geometry(240, 30), PrintSettings(), QStringLiteral("5"), false, std::nullopt,
               MOMENT);
    // The footer needs 42 dots and the label has 30, so the main zone is -12 high and the font
    // falls to 1. Then y is (-12 - 1) / 2 = -6.5, floored to -7.
    EXPECT_EQ(canvas.drawn().mid(2),
              lines_of({"text 120,-7 5 Arial/1/900", "text 66,10 05.03.25  14:07 Arial/18/800",
                        "text 88,-10 @kemrizud Arial/18/800"}));
}

TEST(Watermarks, SizeAndPlacementByLabelSize)
{
    struct Case
    {
        int page_w;
        int page_h;
        const char *left;
        const char *right;
    };
    // The run length comes from the font width: 13 characters at 9 dots make 117, from y 156 up to
    // 39. On the 10-dot page the width is still 1, since 0 would stand for the font's own width on
    // the dry-run canvas.
    const Case cases[] = {
        {240, 160, "text 2,156 www.kemri.pro Tahoma/19/700/9/900",
         "text 219,156 www.kemri.pro Tahoma/19/700/9/900"},
        {463, 319, "text 4,310 www.kemri.pro Tahoma/36/700/18/900",
         "text 422,310 www.kemri.pro Tahoma/36/700/18/900"},
        // Narrower than 10 dots: no side columns, the right one wholly outside.
        {9, 50, "text 0,49 www.kemri.pro Tahoma/6/700/2/900",
         "text 9,49 www.kemri.pro Tahoma/6/700/2/900"},
        {9, 10, "text 0,10 www.kemri.pro Tahoma/6/700/1/900",
         "text 9,10 www.kemri.pro Tahoma/6/700/1/900"},
    };
    for (const Case &c : cases) {
        FakeCanvas canvas;
        draw_watermarks(canvas, Geometry(c.page_w, c.page_h), QStringLiteral("Tahoma"));
        // The full log is compared, not just the drawing calls, so this also shows that watermarks
        // are placed without measuring any text.
        EXPECT_EQ(canvas.calls,
                  (QStringList{QString::fromUtf8(c.left), QString::fromUtf8(c.right)}))
            << c.page_w << "x" << c.page_h;
    }
}

} // namespace
} // namespace km
