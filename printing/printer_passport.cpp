#include "printing/printer_passport.h"

#include <QLocale>
#include <QStringList>

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace km {

namespace {

// A number as printf writes it in the C locale ("%.Nf" or "%.Ng"): an exact half rounds to
// even (95.25 gives 95.2), where Qt's own formatting would round it up.
QString c_number(double v, std::chars_format format, int precision)
{
    char buffer[64];
    const std::to_chars_result r =
        std::to_chars(buffer, buffer + sizeof buffer, v, format, precision);
    // to_chars reports an error when the text does not fit the buffer, as a huge value in fixed
    // form would; Qt's general format then stands in.
    return r.ec == std::errc() ? QString::fromLatin1(buffer, static_cast<int>(r.ptr - buffer))
                               : QString::number(v, 'g', precision);
}

// Shortest decimal form with at least one digit after the point: 1.0, 5.0, 0.25.
QString float_text(double v)
{
    QString s = QString::number(v, 'g', QLocale::FloatingPointShortest);
    // A whole number such as 5 becomes "5.0"; texts with an exponent, and inf or nan, stay as they
    // are because a suffix would garble them.
    if (!s.contains(QLatin1Char('.')) && !s.contains(QLatin1Char('e'))
        && !s.contains(QLatin1String("inf")) && !s.contains(QLatin1String("nan"))) {
        s += QStringLiteral(".0");
    }
    return s;
}

} // namespace

QString mm_text(int px, int dpi)
{
    // A resolution of 0 means the driver reported none, and dividing by it would give no usable
    // size.
    if (dpi <= 0) {
        return QStringLiteral("?");
    }
    // The factor 25.4 makes the whole expression floating point, so nothing is cut: 464 dots at
    // 203 dpi are 58.057 mm, shown as "58.1".
    return c_number(px * 25.4 / dpi, std::chars_format::fixed, 1);
}

namespace {

// A device-mode field the spooler has no counterpart for reads "N/A".
QString field_text(const std::optional<int> &value)
{
    return value ? QString::number(*value) : QStringLiteral("N/A");
}

} // namespace

QString paper_text(const platform::DevMode &mode)
{
    // The lengths come in tenths of a millimetre, and the general format drops trailing zeros: 580
    // reads "58" and 585 reads "58.5". The three texts go into one arg() call, which does not
    // search inserted text for further place markers; this matters because the scale brings its
    // own percent sign.
    return c_number(mode.paper_width / 10.0, std::chars_format::general, 6) + QLatin1Char('x')
           + c_number(mode.paper_length / 10.0, std::chars_format::general, 6)
           + QStringLiteral(" мм, код %1, поворот %2, масштаб %3")
                 .arg(field_text(mode.paper_size), field_text(mode.orientation),
                      mode.scale ? field_text(mode.scale) + QLatin1Char('%')
                                 : field_text(mode.scale));
}

QString screen_info_text(std::optional<double> pixel_ratio, std::optional<int> system_dpi)
{
    QStringList parts;
    if (pixel_ratio) {
        parts << QStringLiteral("масштаб ")
                     + c_number(*pixel_ratio * 100.0, std::chars_format::fixed, 0)
                     + QLatin1Char('%');
    }
    if (system_dpi) {
        // 96 DPI is the Windows scale of 100%, so 120 gives 120 * 100 / 96 = 125. The integer
        // division drops any fraction.
        parts << QStringLiteral("системный DPI %1 (%2%)")
                     .arg(*system_dpi)
                     .arg(*system_dpi * 100 / 96);
    }
    return parts.isEmpty() ? QStringLiteral("не удалось определить")
                           : parts.join(QStringLiteral(", "));
}

bool paper_mismatch(const std::optional<QSize> &settings_wh, const std::optional<QSize> &driver_wh)
{
    // With either size unknown there is nothing to compare, so no warning results.
    if (!settings_wh || !driver_wh) {
        return false;
    }
    const double sw = settings_wh->width();
    const double sh = settings_wh->height();
    // The limit is a tenth of the settings' side and must be exceeded: for a width of 464 it is
    // 46.4 dots, so a driver width of 510 (46 off) passes and 511 (47 off) is a mismatch. One
    // deviating side is enough.
    return std::fabs(driver_wh->width() - sw) > 0.1 * sw
           || std::fabs(driver_wh->height() - sh) > 0.1 * sh;
}

QString passport_text(const PassportData &d)
{
    const platform::PageFormat &c = d.caps;
    QStringList lines;
    lines << QStringLiteral("=== PRINTER PASSPORT ===");
    lines << QStringLiteral("Принтер:        ") + d.printer_name + QStringLiteral(" | драйвер: ")
                 + d.driver + QStringLiteral(" | порт: ") + d.port;
    lines << QStringLiteral("Разрешение:     %1x%2 dpi").arg(c.dpi_x).arg(c.dpi_y);
    lines << QStringLiteral("Область печати: %1x%2 точек (").arg(c.horz).arg(c.vert)
                 + mm_text(c.horz, c.dpi_x) + QLatin1Char('x') + mm_text(c.vert, c.dpi_y)
                 + QStringLiteral(" мм)");
    lines << QStringLiteral("Бумага (DC):    %1x%2 точек (").arg(c.phys_w).arg(c.phys_h)
                 + mm_text(c.phys_w, c.dpi_x) + QLatin1Char('x') + mm_text(c.phys_h, c.dpi_y)
                 + QStringLiteral(" мм)");
    lines << QStringLiteral("Поле слева/сверху (физ.): %1, %2 точек").arg(c.off_x).arg(c.off_y);
    lines << QStringLiteral("Бумага (настройки драйвера): ") + d.paper;
    lines << QStringLiteral("В программе:    ") + d.label_size
                 + QStringLiteral(" -> %1x%2 точек | ").arg(d.page_w).arg(d.page_h) + d.info;
    lines << QStringLiteral("Шаблон: ") + d.template_name
                 + QStringLiteral(" | смещение X=%1, Y=%2").arg(d.offset_x).arg(d.offset_y);
    lines << QStringLiteral("Экран Windows: ") + d.screen;
    lines << QStringLiteral("Режимы: PAPER_SOURCE=") + PAPER_SOURCE
                 + QStringLiteral(", CORRECT_PRINTABLE_OFFSET=")
                 + (CORRECT_PRINTABLE_OFFSET ? QStringLiteral("True") : QStringLiteral("False"))
                 + QStringLiteral(", LABEL_MARGIN_MM=") + float_text(LABEL_MARGIN_MM)
                 + QStringLiteral(", REOPEN_AFTER_IDLE_SEC=") + float_text(REOPEN_AFTER_IDLE_SEC);
    if (paper_mismatch(d.settings_wh, d.driver_wh)) {
        lines << QStringLiteral("!!! ВНИМАНИЕ: размер бумаги в драйвере не совпадает с размером, "
                                "выбранным в программе.");
    }
    lines << QStringLiteral("========================");
    return lines.join(QLatin1Char('\n'));
}

} // namespace km
