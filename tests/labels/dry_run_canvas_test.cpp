/*
 * These tests check a canvas that draws nothing but measures text with real raster fonts and keeps
 * each text and line as an op with its box. Font requests go through a file lookup, which the
 * tests either leave at its default or replace with a lambda that logs the names asked for. Sizes
 * and boxes are then compared with values derived from the font height, the measured width and the
 * turn. The fixed font paths and the default lookup need DejaVu and Liberation fonts installed on
 * the machine.
 */
#include "labels/dry_run_canvas.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace km {
namespace {

const QString DEJAVU_BOLD = QStringLiteral("/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf");
const QString LIBERATION_BOLD =
    QStringLiteral("/usr/share/fonts/truetype/liberation2/LiberationSans-Bold.ttf");

const TextOp &text_op(const DryRunCanvas &canvas, size_t i)
{
    // Both at() and std::get throw on a bad index or on a line op, so a wrong guess about the op
    // order fails the test instead of reading garbage.
    return std::get<TextOp>(canvas.ops.at(i));
}

TEST(DryRunCanvas, MeasuringFontSizeAndWeight)
{
    struct Case
    {
        int height;
        int weight;
        int pixel_size;
        const char *style;
    };
    DryRunCanvas canvas;
    // The expected sizes equal 0.86 of the height, truncated, with a floor of 1: height 25 gives
    // 21.5, so 21, and height 1 still gives 1. Bold starts at weight 600, as the 599 and 600 cases
    // show. The family asked for is Arial throughout, yet the loaded font is DejaVu Sans.
    for (const Case &c :
         {Case{18, 800, 15, "Bold"}, Case{25, 400, 21, "Book"}, Case{50, 600, 43, "Bold"},
          Case{100, 599, 86, "Book"}, Case{140, 900, 120, "Bold"}, Case{2, 400, 1, "Book"},
          Case{1, 400, 1, "Book"}}) {
        const QRawFont &font =
            canvas.raster_font(Font(QStringLiteral("Arial"), c.height, c.weight));
        ASSERT_TRUE(font.isValid());
        EXPECT_EQ(font.pixelSize(), c.pixel_size) << c.height;
        EXPECT_EQ(font.familyName(), QStringLiteral("DejaVu Sans"));
        EXPECT_EQ(font.styleName(), QString::fromLatin1(c.style)) << c.weight;
    }
}

TEST(DryRunCanvas, OneCacheEntryPerSizeAndBoldLoadedOnce)
{
    QStringList asked;
    // The lookup logs names in a list declared before the canvas, so the list outlives the lambda
    // that refers to it. An empty string means the file was not found.
    DryRunCanvas canvas([&asked](const QString &name) {
        asked.append(name);
        return name == QStringLiteral("DejaVuSans-Bold.ttf") ? DEJAVU_BOLD : QString();
    });
    const QRawFont *arial = &canvas.raster_font(Font(QStringLiteral("Arial"), 100, 900));
    // Family, width, escapement and exact weight differ here, but height and boldness match, so
    // the same cached object must come back.
    const QRawFont *segoe = &canvas.raster_font(Font(QStringLiteral("Segoe UI"), 100, 700, 9, 900));
    EXPECT_EQ(arial, segoe);
    canvas.text_size(QStringLiteral("123"), Font(QStringLiteral("Arial"), 100, 600));
    EXPECT_EQ(asked, QStringList{QStringLiteral("DejaVuSans-Bold.ttf")});

    const QRawFont *regular = &canvas.raster_font(Font(QStringLiteral("Arial"), 100, 500));
    EXPECT_NE(arial, regular);
    // No regular candidate loads: the default font at its own size, asked for once.
    EXPECT_EQ(regular->pixelSize(), DEFAULT_RASTER_FONT_SIZE);
    EXPECT_EQ(&canvas.raster_font(Font(QStringLiteral("Arial"), 100, 400)), regular);
    // The second regular request added no names, so a failed search is remembered too. The order
    // shows that DejaVu is tried before Arial.
    EXPECT_EQ(asked, (QStringList{QStringLiteral("DejaVuSans-Bold.ttf"),
                                  QStringLiteral("DejaVuSans.ttf"), QStringLiteral("arial.ttf")}));
}

TEST(DryRunCanvas, UnreadableCandidateFallsThroughToTheNext)
{
    QTemporaryDir dir;
    const QString junk = dir.filePath(QStringLiteral("DejaVuSans-Bold.ttf"));
    QFile file(junk);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("not a font");
    // Closing flushes the text to disk before the canvas tries to load the file as a font.
    file.close();
    DryRunCanvas canvas([&](const QString &name) {
        if (name == QStringLiteral("DejaVuSans-Bold.ttf")) {
            return junk;
        }
        return name == QStringLiteral("arialbd.ttf") ? LIBERATION_BOLD : QString();
    });
    const QRawFont &font = canvas.raster_font(Font(QStringLiteral("Arial"), 50, 700));
    EXPECT_EQ(font.familyName(), QStringLiteral("Liberation Sans"));
    EXPECT_EQ(font.pixelSize(), 43);
}

TEST(DryRunCanvas, SystemLookupFindsDejaVuAndNothingForUnknownNames)
{
    EXPECT_TRUE(find_system_font_file(QStringLiteral("DejaVuSans.ttf"))
                    .endsWith(QStringLiteral("/DejaVuSans.ttf")));
    EXPECT_TRUE(find_system_font_file(QStringLiteral("no-such-font-file.ttf")).isEmpty());
}

TEST(DryRunCanvas, TextSizeWidthIsMeasuredHeightIsTheFontHeight)
{
    DryRunCanvas canvas;
    const Font f(QStringLiteral("Arial"), 30, 700);
    // Empty text has no width but keeps the full height of 30, so an empty line still takes up its
    // row.
    EXPECT_EQ(canvas.text_size(QString(), f), (TextSize{0, 30}));
    const TextSize one = canvas.text_size(QStringLiteral("8"), f);
    const TextSize four = canvas.text_size(QStringLiteral("8888"), f);
    EXPECT_EQ(one.h, 30);
    EXPECT_GT(one.w, 10);
    // Widths are whole dots, so the fraction lost on one digit can add up over four. If a digit
    // advanced 17.9 dots, one would measure 17 and four 71, which is 4 x 17 + 3.
    EXPECT_GE(four.w, 4 * one.w);
    EXPECT_LE(four.w, 4 * one.w + 3);
    // The escapement does not change the measurement.
    EXPECT_EQ(
        canvas.text_size(QStringLiteral("8888"), Font(QStringLiteral("Arial"), 30, 700, 0, 900)),
        four);
}

TEST(DryRunCanvas, RecordsTextBoxesLinesAndPages)
{
    DryRunCanvas canvas;
    EXPECT_TRUE(canvas.ops.empty());
    EXPECT_EQ(canvas.pages, 0);
    canvas.begin_page();
    canvas.begin_page();
    canvas.end_page();
    // Two begins and one end give 2, so pages are counted when they begin.
    EXPECT_EQ(canvas.pages, 2);
    EXPECT_TRUE(canvas.ops.empty());

    // With a font width set, the run is characters times width: 4 x 5 = 20 dots upwards from y 200
    // to 180, while the height of 30 extends to the right from x 10 to 40.
    const Font turned(QStringLiteral("Arial"), 30, 700, 5, 900);
    canvas.text(10, 200, QStringLiteral("ABCD"), turned);
    const Font turned_own_width(QStringLiteral("Arial"), 30, 700, 0, 900);
    const int w = canvas.text_size(QStringLiteral("ABCD"), turned_own_width).w;
    canvas.text(10, 200, QStringLiteral("ABCD"), turned_own_width);
    // Only the 900 turn is recorded as rotated. At 2700 the box is that of plain horizontal text,
    // running right from x and down from y.
    const Font upside_down(QStringLiteral("Arial"), 30, 700, 0, 2700);
    canvas.text(7.5, 8, QStringLiteral("AB"), upside_down);
    const int w_ab = canvas.text_size(QStringLiteral("AB"), upside_down).w;
    // Characters are code points: two emoji at width 5 run 10 dots.
    canvas.text(0, 50, QString::fromUtf8("\xF0\x9F\x98\x80\xF0\x9F\x98\x81"), turned);
    canvas.line(0, 5, 100, 5, 3);

    ASSERT_EQ(canvas.ops.size(), 5u);
    EXPECT_EQ(op_kind(canvas.ops[0]), QStringLiteral("text"));
    EXPECT_EQ(text_op(canvas, 0).box, (Box{10, 180, 40, 200}));
    EXPECT_TRUE(text_op(canvas, 0).rotated);
    EXPECT_EQ(text_op(canvas, 0).font, turned);
    EXPECT_EQ(text_op(canvas, 0).text, QStringLiteral("ABCD"));
    EXPECT_EQ(text_op(canvas, 1).box, (Box{10, 200.0 - w, 40, 200}));
    EXPECT_EQ(text_op(canvas, 2).box, (Box{7.5, 8, 7.5 + w_ab, 38}));
    EXPECT_FALSE(text_op(canvas, 2).rotated);
    EXPECT_EQ(text_op(canvas, 2).x, 7.5);
    EXPECT_EQ(text_op(canvas, 3).box, (Box{0, 40, 30, 50}));

    EXPECT_EQ(op_kind(canvas.ops[4]), QStringLiteral("line"));
    const auto &line = std::get<LineOp>(canvas.ops[4]);
    EXPECT_EQ(line.p, (std::array<double, 4>{0, 5, 100, 5}));
    EXPECT_EQ(line.t, 3);
    EXPECT_EQ(canvas.pages, 2);
}

} // namespace
} // namespace km
