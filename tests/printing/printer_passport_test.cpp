#include "tests/support/test_env.h"
#include "printing/printer_passport.h"

#include <gtest/gtest.h>

namespace {

km::PassportData sample()
{
    km::PassportData d;
    d.printer_name = QStringLiteral("Virtual Label Printer");
    d.driver = QStringLiteral("Virtual Label Driver");
    d.port = QStringLiteral("FILE:");
    d.paper = km::paper_text(km::platform::DevMode{580, 400, 256, 1, 100});
    d.caps = km::platform::PageFormat{203, 203, 464, 320, 464, 320, 0, 0};
    d.label_size = QStringLiteral("58x40");
    d.page_w = 455;
    d.page_h = 303;
    d.info = QStringLiteral("INFO");
    d.template_name = QStringLiteral("Стандартная");
    d.offset_x = -3;
    d.offset_y = 5;
    d.screen = km::screen_info_text(1.0, std::nullopt);
    d.settings_wh = QSize(463, 319);
    d.driver_wh = QSize(464, 320);
    return d;
}

TEST(PrinterPassport, TextLineByLine)
{
    const QStringList expected{
        QStringLiteral("=== PRINTER PASSPORT ==="),
        QStringLiteral("Принтер:        Virtual Label Printer | драйвер: Virtual Label Driver | "
                       "порт: FILE:"),
        QStringLiteral("Разрешение:     203x203 dpi"),
        QStringLiteral("Область печати: 464x320 точек (58.1x40.0 мм)"),
        QStringLiteral("Бумага (DC):    464x320 точек (58.1x40.0 мм)"),
        QStringLiteral("Поле слева/сверху (физ.): 0, 0 точек"),
        QStringLiteral("Бумага (настройки драйвера): 58x40 мм, код 256, поворот 1, масштаб 100%"),
        QStringLiteral("В программе:    58x40 -> 455x303 точек | INFO"),
        QStringLiteral("Шаблон: Стандартная | смещение X=-3, Y=5"),
        QStringLiteral("Экран Windows: масштаб 100%"),
        QStringLiteral("Режимы: PAPER_SOURCE=settings, CORRECT_PRINTABLE_OFFSET=False, "
                       "LABEL_MARGIN_MM=1.0, REOPEN_AFTER_IDLE_SEC=5.0"),
        QStringLiteral("========================"),
    };
    // Splitting first makes a failed comparison point at the differing line, and it also fixes the
    // number and order of the lines.
    EXPECT_EQ(km::passport_text(sample()).split(QLatin1Char('\n')), expected);
}

TEST(PrinterPassport, WarningWhenDriverPaperDiffersByMoreThanATenth)
{
    const QString warning = QStringLiteral(
        "!!! ВНИМАНИЕ: размер бумаги в драйвере не совпадает с размером, выбранным в программе.");
    struct Case
    {
        std::optional<QSize> settings_wh;
        std::optional<QSize> driver_wh;
        bool warns;
    };
    // The tenth is taken of the settings' size, side by side: for 463 the limit is 46.3, so 512
    // (49 more) warns and 509 (46 more) does not. One side over the limit is enough. Without
    // either size there is nothing to compare, and no warning.
    const Case cases[] = {
        {QSize(463, 319), QSize(464, 320), false},
        {QSize(463, 319), QSize(512, 320), true},
        {QSize(463, 319), QSize(463, 352), true},
        {QSize(463, 319), QSize(509, 350), false}, // 46 and 31 are within a tenth
        {std::nullopt, QSize(512, 320), false},
        {QSize(463, 319), std::nullopt, false},
    };
    for (const Case &c : cases) {
        km::PassportData d = sample();
        d.settings_wh = c.settings_wh;
        d.driver_wh = c.driver_wh;
        const QStringList lines = km::passport_text(d).split(QLatin1Char('\n'));
        // The warning adds one line to the twelve, and the closing rule stays last in both forms.
        EXPECT_EQ(lines.size(), c.warns ? 13 : 12);
        EXPECT_EQ(lines.contains(warning), c.warns);
        EXPECT_EQ(lines.last(), QStringLiteral("========================"));
    }
}

TEST(PrinterPassport, NumberForms)
{
    // Dots become millimetres as dots * 25.4 / dpi: 464 * 25.4 / 203 is 58.06, shown as 58.1. A
    // zero dpi gives a question mark instead of a division.
    EXPECT_EQ(km::mm_text(464, 203), QStringLiteral("58.1"));
    EXPECT_EQ(km::mm_text(320, 203), QStringLiteral("40.0"));
    EXPECT_EQ(km::mm_text(320, 0), QStringLiteral("?"));
    // Exact halves round to even, as printf does: 360 dots at 96 dpi are 95.25 mm.
    EXPECT_EQ(km::mm_text(360, 96), QStringLiteral("95.2"));
    EXPECT_EQ(km::mm_text(840, 96), QStringLiteral("222.2"));
    EXPECT_EQ(km::screen_info_text(1.125, std::nullopt), QStringLiteral("масштаб 112%"));
    // Six significant digits are kept: 123456.5 mm is an exact half and goes to the even 123456,
    // while a whole 40.0 loses its fraction.
    EXPECT_EQ(km::paper_text(km::platform::DevMode{1234565, 400, 1, 1, 100}),
              QStringLiteral("123456x40 мм, код 1, поворот 1, масштаб 100%"));
    EXPECT_EQ(km::paper_text(km::platform::DevMode{583, 400, 9, 2, 75}),
              QStringLiteral("58.3x40 мм, код 9, поворот 2, масштаб 75%"));
    // A CUPS queue's label has no paper code, orientation or scale.
    EXPECT_EQ(km::paper_text(km::platform::DevMode{580, 400, {}, {}, {}}),
              QStringLiteral("58x40 мм, код N/A, поворот N/A, масштаб N/A"));
    EXPECT_EQ(km::screen_info_text(1.25, 120),
              QStringLiteral("масштаб 125%, системный DPI 120 (125%)"));
    EXPECT_EQ(km::screen_info_text(std::nullopt, 144), QStringLiteral("системный DPI 144 (150%)"));
    // The percentage is relative to 96 dpi: 100 / 96 is 1.0417, so 104%.
    EXPECT_EQ(km::screen_info_text(std::nullopt, 100), QStringLiteral("системный DPI 100 (104%)"));
    EXPECT_EQ(km::screen_info_text(std::nullopt, std::nullopt),
              QStringLiteral("не удалось определить"));
}

} // namespace
