#include "tests/support/test_env.h"
#include "printing/page_geometry.h"

#include <gtest/gtest.h>

namespace {

using km::build_page_geometry;
using km::GeometryTuning;
using km::PageGeometry;
using km::platform::PageFormat;

PageFormat caps(int dpi_x,
                int dpi_y,
                int horz = 0,
                int vert = 0,
                int phys_w = 0,
                int phys_h = 0,
                int off_x = 0,
                int off_y = 0)
{
    return PageFormat{dpi_x, dpi_y, horz, vert, phys_w, phys_h, off_x, off_y};
}

struct Expect
{
    int page_w, page_h, dpi_x, dpi_y, dx, dy;
};

void expect_geometry(const PageGeometry &g, const Expect &e, const std::string &what)
{
    EXPECT_EQ(g.page_w, e.page_w) << what;
    EXPECT_EQ(g.page_h, e.page_h) << what;
    EXPECT_EQ(g.dpi_x, e.dpi_x) << what;
    EXPECT_EQ(g.dpi_y, e.dpi_y) << what;
    EXPECT_EQ(g.dx, e.dx) << what;
    EXPECT_EQ(g.dy, e.dy) << what;
}

QString config_error(const QString &size, const PageFormat &c, const GeometryTuning &t = {})
{
    try {
        build_page_geometry(size, c, t);
    } catch (const km::ConfigError &e) {
        return e.message();
    }
    return QStringLiteral("(no error)");
}

TEST(PageGeometry, WorkedExample58x40At203Dpi)
{
    const PageGeometry g = build_page_geometry(QStringLiteral("58x40"), caps(203, 203, 464, 320));
    // 58 mm at 203 dpi is 463.5 dots, cut to 463, and 40 mm is 319.7, cut to 319. Taking 8 off the
    // right and 8 off both top and bottom leaves 455 by 303, and the top margin becomes the
    // vertical shift.
    expect_geometry(g, {455, 303, 203, 203, 0, 8}, "58x40");
    EXPECT_EQ(g.info, QStringLiteral("размер взят: настройки программы (463x319); поля в точках: "
                                     "слева 0, справа 8, сверху/снизу 8, макет 455x303; поправка "
                                     "на непечатаемое поле: выкл"));
    EXPECT_EQ(g.settings_wh, QSize(463, 319));
    // Both candidate sizes are kept, whichever one was used. They differ by a dot here because the
    // settings size is cut down, not rounded.
    EXPECT_EQ(g.driver_wh, QSize(464, 320));
}

TEST(PageGeometry, SizeTextsThatMeanTheSame)
{
    // The separator may be a Latin or Cyrillic letter in either case or a multiplication sign;
    // surrounding spaces and leading zeros change nothing.
    for (const char *text : {"58x40", " 58 х 40 ", "58×40", "58X40", "58Х40", "058x040"}) {
        expect_geometry(build_page_geometry(QString::fromUtf8(text), caps(203, 203)),
                        {455, 303, 203, 203, 0, 8}, text);
    }
}

TEST(PageGeometry, ResolutionsAndFallbacks)
{
    struct Case
    {
        const char *what;
        const char *size;
        PageFormat caps;
        Expect expect;
        const char *used;
    };
    const Case cases[] = {
        {"300 dpi", "58x40", caps(300, 300), {673, 448, 300, 300, 0, 12}, "настройки программы"},
        {"600 dpi", "58x40", caps(600, 600), {1346, 896, 600, 600, 0, 24}, "настройки программы"},
        {"mixed", "58x40", caps(300, 600), {673, 896, 300, 600, 0, 24}, "настройки программы"},
        {"no dpi", "58x40", caps(0, -1), {455, 303, 203, 203, 0, 8}, "настройки программы"},
        {"fraction",
         "58.5x40",
         caps(203, 203, 448, 312),
         {440, 296, 203, 203, 0, 8},
         "драйвер (размер в программе не распознан)"},
        {"unit",
         "58x40mm",
         caps(203, 203, 0, 312, 463, 319),
         {455, 303, 203, 203, 0, 8},
         "драйвер (размер в программе не распознан)"},
        {"digits too long",
         "99999999999999999999x40",
         caps(203, 203, 448, 312),
         {440, 296, 203, 203, 0, 8},
         "драйвер (размер в программе не распознан)"},
        {"dots beyond int",
         "9999999999x40",
         caps(203, 203, 448, 312),
         {440, 296, 203, 203, 0, 8},
         "драйвер (размер в программе не распознан)"},
        {"margins dropped", "6x6", caps(203, 203), {47, 47, 203, 203, 0, 0}, "настройки программы"},
    };
    for (const Case &c : cases) {
        const PageGeometry g = build_page_geometry(QString::fromUtf8(c.size), c.caps);
        expect_geometry(g, c.expect, c.what);
        EXPECT_TRUE(g.info.startsWith(QStringLiteral("размер взят: ") + QString::fromUtf8(c.used)
                                      + QStringLiteral(" (")))
            << c.what << " " << g.info.toStdString();
    }
}

TEST(PageGeometry, DriverPaperSource)
{
    GeometryTuning t;
    t.paper_source = QStringLiteral("driver");
    const PageGeometry g =
        build_page_geometry(QStringLiteral("58x40"), caps(203, 203, 448, 312), t);
    // The driver's 448x312 is used although the text is readable: 448 - 8 = 440 and 312 - 16 =
    // 296. The size from the text is still reported in settings_wh.
    expect_geometry(g, {440, 296, 203, 203, 0, 8}, "printable area");
    EXPECT_TRUE(g.info.startsWith(QStringLiteral("размер взят: драйвер (448x312)")));
    EXPECT_EQ(g.settings_wh, QSize(463, 319));
    const PageGeometry p =
        build_page_geometry(QStringLiteral("30x20"), caps(203, 203, 0, 312, 463, 319), t);
    // A printable width of 0 rules out the printable pair, so the physical 463x319 is used and
    // 30x20 has no effect.
    expect_geometry(p, {455, 303, 203, 203, 0, 8}, "physical page");
}

TEST(PageGeometry, UnusableSizesAreConfigErrors)
{
    EXPECT_EQ(config_error(QStringLiteral("58.5x40"), caps(203, 203)),
              QStringLiteral("Не удалось определить размер этикетки: «58.5x40»."));
    // The message quotes the text as entered, spaces included, though spaces are ignored when it
    // is read.
    EXPECT_EQ(config_error(QStringLiteral(" 58*40 "), caps(203, 203)),
              QStringLiteral("Не удалось определить размер этикетки: « 58*40 »."));
    EXPECT_EQ(config_error(QStringLiteral("x40"), caps(203, 203)),
              QStringLiteral("Не удалось определить размер этикетки: «x40»."));
    // 0x0 is a readable size, so the driver's usable 464x320 is not used in its place; the
    // fallback is for unreadable text.
    EXPECT_EQ(config_error(QStringLiteral("0x0"), caps(203, 203, 464, 320)),
              QStringLiteral("Слишком маленький размер этикетки: 0x0 точек."));
    // 5 mm gives 39 dots and is refused, while the 47 dots of a 6 mm label are accepted above.
    EXPECT_EQ(config_error(QStringLiteral("5x5"), caps(203, 203)),
              QStringLiteral("Слишком маленький размер этикетки: 39x39 точек."));
}

TEST(PageGeometry, PrintableOffsetCorrection)
{
    GeometryTuning on;
    on.correct_printable_offset = true;
    struct Case
    {
        const char *size;
        PageFormat caps;
        int dx, dy;
        const char *corr;
    };
    GeometryTuning driver_on = on;
    driver_on.paper_source = QStringLiteral("driver");
    const Case cases[] = {
        {"58x40", caps(203, 203, 0, 0, 0, 0, 12, 12), -12, -4, "вкл (-12,-12)"},
        {"58x40", caps(203, 203, 0, 0, 0, 0, 0, 0), 0, 8, "вкл (0,0)"},
        {"58x40", caps(203, 203, 0, 0, 0, 0, 100, 12), 0, 8,
         "вкл, но поле 100,12 выглядит неправдоподобно — проигнорировано"},
        {"58x40", caps(203, 203, 0, 0, 0, 0, -1, 0), 0, 8,
         "вкл, но поле -1,0 выглядит неправдоподобно — проигнорировано"},
    };
    for (const Case &c : cases) {
        const PageGeometry g = build_page_geometry(QString::fromUtf8(c.size), c.caps, on);
        EXPECT_EQ(g.dx, c.dx) << c.corr;
        EXPECT_EQ(g.dy, c.dy) << c.corr;
        EXPECT_TRUE(g.info.endsWith(QStringLiteral("; поправка на непечатаемое поле: ")
                                    + QString::fromUtf8(c.corr)))
            << g.info.toStdString();
    }
    // 400 x 0.15 is exactly 60: the bound is inclusive.
    const PageGeometry edge = build_page_geometry(QStringLiteral("58x40"),
                                                  caps(203, 203, 400, 320, 0, 0, 60, 0), driver_on);
    EXPECT_EQ(edge.dx, -60);
    EXPECT_EQ(edge.dy, 8);
}

} // namespace
