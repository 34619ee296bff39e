/*
 * These tests render labels to images and check the pixels against the ops recorded by the dry-run
 * canvas. A preview lays out the label, paints the ops, adds a grey outline and enlarges the
 * result in whole blocks. The lower-level steps, such as painting ops, turning, resizing and
 * masking, are also tested alone on tiny images with known values. Ink here means any pixel that
 * is neither white nor the outline colour. The last test also writes sample pictures to disk.
 */
#include "labels/render_preview.h"
#include "tests/support/test_env.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace km {
namespace {

// A fixed moment keeps the printed date, and so the pixels, the same on each run.
const QDateTime MOMENT(QDate(2025, 3, 5), QTime(14, 7));
const QColor WHITE(255, 255, 255);
const QColor OUTLINE(160, 160, 160);

// Values are given row by row, and there must be at least w x h of them because the iterator is
// not checked against the end.
QImage grey_image(int w, int h, std::initializer_list<int> values)
{
    QImage img(w, h, QImage::Format_Grayscale8);
    auto it = values.begin();
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            // Going through scanLine for the row start matters because QImage pads rows to four
            // bytes, so a 3-wide image is not contiguous.
            img.scanLine(y)[x] = static_cast<uchar>(*it++);
        }
    }
    return img;
}

bool is_ink(const QImage &img, int x, int y)
{
    // Partly covered grey pixels at glyph edges count as ink too, unless they happen to equal the
    // outline colour.
    return img.pixelColor(x, y) != WHITE && img.pixelColor(x, y) != OUTLINE;
}

TEST(RenderPreview, SizesAndPages)
{
    const Preview defaults = render_preview(PrintSettings(), QStringLiteral("123"));
    // This equals a 30 x 20 mm label at 203 dpi enlarged four times: 30 x 203 / 25.4 = 239.76, cut
    // to 239, and 239 x 4 = 956.
    EXPECT_EQ(defaults.image.size(), QSize(956, 636));
    EXPECT_EQ(defaults.image.format(), QImage::Format_RGB888);
    EXPECT_EQ(defaults.canvas.pages, 1);
    EXPECT_FALSE(defaults.canvas.ops.empty());

    const Preview big = render_preview(PrintSettings(), QStringLiteral("123"), std::nullopt, false,
                                       QSizeF(58, 40), 203, 1, MOMENT);
    // Millimetres become dots by truncation: 58 x 203 / 25.4 = 463.5 gives 463, and 40 mm gives
    // 319.
    EXPECT_EQ(big.image.size(), QSize(463, 319));
}

TEST(RenderPreview, OutlineOverInkAndEnlargementInBlocks)
{
    PrintSettings st;
    st.offset_x = -100; // pushes the number over the left edge
    st.footer_line = true;
    const Preview one = render_preview(st, QStringLiteral("888"), std::nullopt, false,
                                       QSizeF(30, 20), 203, 1, MOMENT);
    const QImage &img = one.image;
    // The whole frame must have the outline colour although the number runs across the left edge,
    // so the outline has to be painted after the ink.
    for (int x = 0; x < img.width(); ++x) {
        ASSERT_EQ(img.pixelColor(x, 0), OUTLINE) << x;
        ASSERT_EQ(img.pixelColor(x, img.height() - 1), OUTLINE) << x;
    }
    for (int y = 0; y < img.height(); ++y) {
        ASSERT_EQ(img.pixelColor(0, y), OUTLINE) << y;
        ASSERT_EQ(img.pixelColor(img.width() - 1, y), OUTLINE) << y;
    }
    // Column 1 lies just inside the outline. Ink there shows that the number really reaches the
    // edge, without which the outline check above would prove little.
    bool ink_at_left_column = false;
    for (int y = 1; y < img.height() - 1; ++y) {
        ink_at_left_column = ink_at_left_column || is_ink(img, 1, y);
    }
    EXPECT_TRUE(ink_at_left_column) << "the number crosses the left edge";

    const Preview four = render_preview(st, QStringLiteral("888"), std::nullopt, false,
                                        QSizeF(30, 20), 203, 4, MOMENT);
    ASSERT_EQ(four.image.size(), img.size() * 4);
    for (int y = 0; y < four.image.height(); ++y) {
        for (int x = 0; x < four.image.width(); ++x) {
            // Every source pixel becomes a 4 x 4 block, outline included: pixel (7, 9) must equal
            // (1, 2). Any smoothing during enlargement would break this.
            ASSERT_EQ(four.image.pixelColor(x, y), img.pixelColor(x / 4, y / 4)) << x << "," << y;
        }
    }
}

TEST(RenderPreview, WatermarkIsStretchedAlongItsRunInsideItsBox)
{
    const Preview p = render_preview(PrintSettings(), QStringLiteral("12"), std::nullopt, false,
                                     QSizeF(58, 40), 203, 1, MOMENT);
    // Watermarks are drawn before the number and footer, and the left one comes first, so it is op
    // 0.
    const auto &mark = std::get<TextOp>(p.canvas.ops.at(0));
    ASSERT_TRUE(mark.rotated);
    // The run is the font width times the 13 characters. With the width of 18 and y of 310 that
    // the layout tests give for this page size, it is 234 dots and the box top is 76.
    const double length = mark.font.width() * 13.0;
    EXPECT_EQ(mark.box.top, mark.y - length);

    // Ink in the left side column lies within the box and spans most of its run.
    const int side = Geometry(463, 319).col_side_w();
    // The limits start reversed, so a bottom still at -1 after the scan means that no ink was
    // found.
    int top = p.image.height();
    int bottom = -1;
    for (int y = 1; y < p.image.height() - 1; ++y) {
        // Stopping at the side column keeps the number in the centre out of the measurement.
        for (int x = 1; x < side; ++x) {
            if (is_ink(p.image, x, y)) {
                EXPECT_GE(x, mark.box.left);
                EXPECT_LT(x, mark.box.right);
                top = std::min(top, y);
                bottom = std::max(bottom, y);
            }
        }
    }
    ASSERT_GE(bottom, 0);
    EXPECT_GE(top, mark.box.top);
    EXPECT_LT(bottom, mark.box.bottom);
    // Text painted at its natural width could fit the box and still be too short, so the ink must
    // also cover most of the run.
    EXPECT_GT(bottom - top, 0.9 * length);
    EXPECT_GT(bottom, mark.y - 0.05 * length) << "first letter at the bottom near y";
}

QImage blank(int w, int h)
{
    QImage img(w, h, QImage::Format_RGB888);
    img.fill(Qt::white);
    return img;
}

// The bounding rectangle of all ink, or a null rectangle.
QRect ink_bounds(const QImage &img)
{
    QRect bounds;
    for (int y = 0; y < img.height(); ++y) {
        for (int x = 0; x < img.width(); ++x) {
            if (is_ink(img, x, y)) {
                // Uniting with a null rectangle returns the other one, so the first ink pixel sets
                // the bounds and an image without ink leaves them null.
                bounds |= QRect(x, y, 1, 1);
            }
        }
    }
    return bounds;
}

TEST(PaintOps, LinesAndTextsLandWhereRecorded)
{
    {
        DryRunCanvas canvas;
        canvas.line(10, 20, 50, 20, 3);
        QImage img = blank(60, 40);
        detail::paint_ops(img, canvas);
        // Both corners are inclusive. A thickness of 3 is centred on y 20 and covers rows 19 to
        // 21, and the line's two end points are painted as well.
        EXPECT_EQ(ink_bounds(img), QRect(QPoint(10, 19), QPoint(50, 21)));
    }
    {
        DryRunCanvas canvas;
        canvas.line(30, 5, 30, 15, 5);
        QImage img = blank(60, 40);
        detail::paint_ops(img, canvas);
        // A vertical line spreads sideways: thickness 5 around x 30 covers columns 28 to 32.
        EXPECT_EQ(ink_bounds(img), QRect(QPoint(28, 5), QPoint(32, 15)));
    }
    {
        // Horizontal text: starts at x, ascender line at y, within the measured cell.
        DryRunCanvas canvas;
        const Font f(QStringLiteral("Arial"), 40, 900);
        canvas.text(10, 30, QStringLiteral("12"), f);
        QImage img = blank(120, 100);
        detail::paint_ops(img, canvas);
        const QRect ink = ink_bounds(img);
        const TextSize size = canvas.text_size(QStringLiteral("12"), f);
        EXPECT_GE(ink.left(), 10);
        // The few dots of slack allow for the blank space a font leaves before its first digit.
        EXPECT_LE(ink.left(), 14);
        EXPECT_LE(ink.right(), 10 + size.w);
        EXPECT_GE(ink.top(), 30);
        EXPECT_LE(ink.top(), 36) << "digits reach close to the ascender line";
        EXPECT_LT(ink.bottom(), 30 + size.h);
    }
    {
        DryRunCanvas canvas;
        // With a fixed width of 5 and no characters the run is 0 dots long, so painting has to
        // cope with a stretch to nothing. The next call covers the unturned path.
        canvas.text(10, 50, QString(), Font(QStringLiteral("Arial"), 30, 700, 5, 900));
        canvas.text(10, 50, QString(), Font(QStringLiteral("Arial"), 30, 700));
        QImage img = blank(60, 60);
        detail::paint_ops(img, canvas);
        EXPECT_TRUE(ink_bounds(img).isNull()) << "empty texts paint no ink";
    }
}

TEST(RasterSteps, QuarterTurnResizeAndMask)
{
    // 3 x 2 turned counter-clockwise: the right column becomes the top row.
    const QImage turned = detail::quarter_turn_ccw(grey_image(3, 2, {1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(turned, grey_image(2, 3, {3, 6, 2, 5, 1, 4}));

    const QImage pattern = grey_image(4, 2, {0, 255, 30, 90, 200, 10, 0, 255});
    // Resizing to the same size must return the pixels untouched, even with sharp jumps between
    // neighbours.
    EXPECT_EQ(detail::resize_bicubic(pattern, 4, 2), pattern);
    QImage flat(7, 3, QImage::Format_Grayscale8);
    flat.fill(200);
    // A flat image must stay flat when either axis grows or shrinks, down to a single pixel. This
    // fails if the sampling weights do not add up to one, most likely at the borders.
    for (const QSize size : {QSize(19, 3), QSize(2, 3), QSize(1, 1), QSize(7, 11)}) {
        const QImage resized = detail::resize_bicubic(flat, size.width(), size.height());
        ASSERT_EQ(resized.size(), size);
        for (int y = 0; y < size.height(); ++y) {
            for (int x = 0; x < size.width(); ++x) {
                ASSERT_EQ(resized.constScanLine(y)[x], 200) << x << "," << y;
            }
        }
    }

    QImage rgb(3, 3, QImage::Format_RGB888);
    rgb.fill(QColor(200, 100, 50));
    // A mask hanging over the top-left corner: only its lower-right 2 x 2 lands.
    detail::paint_black_through_mask(rgb, grey_image(3, 3, {9, 9, 9, 9, 255, 0, 9, 128, 255}), -1,
                                     -1);
    // The mask's centre, 255, lands here and gives full black. Its right neighbour, 0, leaves (1,
    // 0) as it was, and the 9s fall outside the image.
    EXPECT_EQ(rgb.pixelColor(0, 0), QColor(0, 0, 0));
    EXPECT_EQ(rgb.pixelColor(1, 0), QColor(200, 100, 50));
    // A mask value of 128 keeps 127/255 of the colour: 200 becomes 99.6, rounded to 100, and
    // likewise 50 and 25.
    EXPECT_EQ(rgb.pixelColor(0, 1), QColor(100, 50, 25));
    EXPECT_EQ(rgb.pixelColor(2, 2), QColor(200, 100, 50));
}

// A step from 50 to 200 stretched four times along either axis: the cubic kernel passes through
// values between the two sides and, with its negative lobes, dips under 50 and rises over 200
// beside the edge. Nearest-neighbour sampling gives only the two values, a linear blend never
// leaves them.
TEST(RasterSteps, StretchIsBicubic)
{
    for (const bool along_width : {true, false}) {
        SCOPED_TRACE(along_width ? "along the width" : "along the height");
        const QImage step = along_width ? grey_image(4, 1, {50, 50, 200, 200})
                                        : grey_image(1, 4, {50, 50, 200, 200});
        const QImage stretched =
            along_width ? detail::resize_bicubic(step, 16, 1) : detail::resize_bicubic(step, 1, 16);
        std::vector<int> values;
        for (int i = 0; i < 16; ++i) {
            values.push_back(along_width ? stretched.constScanLine(0)[i]
                                         : stretched.constScanLine(i)[0]);
        }
        const auto [low, high] = std::minmax_element(values.begin(), values.end());
        EXPECT_LT(*low, 50);
        EXPECT_GT(*high, 200);
        EXPECT_TRUE(
            std::any_of(values.begin(), values.end(), [](int v) { return v > 80 && v < 170; }));
        // The edge is mirrored about its middle.
        for (int i = 0; i < 16; ++i) {
            // Values mirrored about the middle of 50 and 200 add up to 250. The tolerance of 1
            // allows for rounding to whole grey levels.
            EXPECT_NEAR(values[static_cast<size_t>(i)] + values[static_cast<size_t>(15 - i)], 250,
                        1)
                << i;
        }
    }
}

TEST(RenderPreview, WritesStandardAndBarcodePictures)
{
    PrintSettings standard;
    standard.footer_line = true;
    standard.footer_datetime = true;
    PrintSettings barcode;
    barcode.template_name = TEMPLATE_BARCODE;
    const struct
    {
        const char *name;
        PrintSettings st;
        const char *text;
        std::optional<QString> barcode;
        QSizeF label_mm;
        QSize size;
    } cases[] = {
        {"standard", standard, "123-45", std::nullopt, QSizeF(58, 40), QSize(926, 638)},
        {"barcode", barcode, "123-45", QStringLiteral("4600000012345"), QSizeF(58, 40),
         QSize(926, 638)},
        // A status text in the barcode template: standard layout, older footer.
        {"status", barcode, "для ПВЗ", QStringLiteral("4600000012345"), QSizeF(30, 20),
         QSize(478, 318)},
    };
    for (const auto &c : cases) {
        const Preview p = render_preview(c.st, QString::fromUtf8(c.text), c.barcode, false,
                                         c.label_mm, 203, 2, MOMENT);
        const QString name = QStringLiteral("km_preview_%1.png").arg(QLatin1String(c.name));
        QDir().mkpath(test::data_folder());
        const QString path = test::data_file(name);
        ASSERT_TRUE(p.image.save(path)) << path.toStdString();
        // QFile::copy does not overwrite an existing file, so the picture of an earlier run has to
        // go first.
        QFile::remove(QStringLiteral("/tmp/") + name);
        QFile::copy(path, QStringLiteral("/tmp/") + name);
        // The size is read back from the saved file: 463 x 319 dots doubled is 926 x 638, and 239
        // x 159 doubled is 478 x 318.
        EXPECT_EQ(QImage(path).size(), c.size) << c.name;
    }
}

} // namespace
} // namespace km
