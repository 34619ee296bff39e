#include "printing/page_geometry.h"

#include <QRegularExpression>

#include <cmath>
#include <limits>

namespace km {

ConfigError::ConfigError(const QString &message)
    : std::runtime_error(message.toStdString())
{
}

QString ConfigError::message() const
{
    return QString::fromStdString(what());
}

namespace {

// Millimetres times resolution over 25.4, truncated; empty when it does not fit an int.
std::optional<int> mm_to_dots(qint64 mm, int dpi)
{
    const double v = static_cast<double>(mm) * dpi / 25.4;
    if (!(v < static_cast<double>(std::numeric_limits<int>::max()))) {
        return std::nullopt;
    }
    return static_cast<int>(v);
}

// A margin constant in dots, to the nearest integer with halves to even.
int margin_dots(double mm, int dpi)
{
    return mm > 0.0 ? static_cast<int>(std::nearbyint(mm * dpi / 25.4)) : 0;
}

QString size_text(int w, int h)
{
    return QStringLiteral("%1x%2").arg(w).arg(h);
}

} // namespace

std::optional<QSize> label_size_dots(const QString &label_size, int dpi_x, int dpi_y)
{
    // Only ASCII digits make a size; other digit forms do not count.
    static const QRegularExpression pattern(LABEL_SIZE_PATTERN);
    const QRegularExpressionMatch m = pattern.match(label_size);
    if (!m.hasMatch()) {
        return std::nullopt;
    }
    bool ok_w = false;
    bool ok_h = false;
    const qint64 w = m.captured(1).toLongLong(&ok_w);
    const qint64 h = m.captured(2).toLongLong(&ok_h);
    if (!ok_w || !ok_h) {
        return std::nullopt;
    }
    const std::optional<int> dw = mm_to_dots(w, dpi_x);
    const std::optional<int> dh = mm_to_dots(h, dpi_y);
    if (!dw || !dh) {
        return std::nullopt;
    }
    return QSize(*dw, *dh);
}

PageGeometry build_page_geometry(const QString &label_size,
                                 const platform::PageFormat &caps,
                                 const GeometryTuning &tuning)
{
    PageGeometry g;
    g.dpi_x = caps.dpi_x > 0 ? caps.dpi_x : FALLBACK_DPI;
    g.dpi_y = caps.dpi_y > 0 ? caps.dpi_y : FALLBACK_DPI;

    g.settings_wh = label_size_dots(label_size, g.dpi_x, g.dpi_y);
    if (caps.horz > 0 && caps.vert > 0) {
        g.driver_wh = QSize(caps.horz, caps.vert);
    } else if (caps.phys_w > 0 && caps.phys_h > 0) {
        g.driver_wh = QSize(caps.phys_w, caps.phys_h);
    }

    QSize page;
    QString used;
    if (tuning.paper_source == QStringLiteral("driver") && g.driver_wh) {
        page = *g.driver_wh;
        used = QStringLiteral("драйвер");
    } else if (g.settings_wh) {
        page = *g.settings_wh;
        used = QStringLiteral("настройки программы");
    } else if (g.driver_wh) {
        page = *g.driver_wh;
        used = QStringLiteral("драйвер (размер в программе не распознан)");
    } else {
        throw ConfigError(QStringLiteral("Не удалось определить размер этикетки: «") + label_size
                          + QStringLiteral("»."));
    }
    const int page_w = page.width();
    const int page_h = page.height();
    if (page_w < MIN_LABEL_DOTS || page_h < MIN_LABEL_DOTS) {
        throw ConfigError(QStringLiteral("Слишком маленький размер этикетки: ")
                          + size_text(page_w, page_h) + QStringLiteral(" точек."));
    }

    int mxr = margin_dots(tuning.margin_mm, g.dpi_x);
    int mxl = margin_dots(tuning.margin_left_mm, g.dpi_x);
    int my = margin_dots(tuning.margin_mm, g.dpi_y);
    if (static_cast<qint64>(page_w) - mxl - mxr < MIN_LABEL_DOTS
        || static_cast<qint64>(page_h) - 2LL * my < MIN_LABEL_DOTS) {
        mxr = 0;
        mxl = 0;
        my = 0;
    }
    g.dx = mxl;
    g.dy = my;

    QString corr = QStringLiteral("выкл");
    if (tuning.correct_printable_offset) {
        const int ox = caps.off_x;
        const int oy = caps.off_y;
        if (ox >= 0 && ox <= page_w * 0.15 && oy >= 0 && oy <= page_h * 0.15) {
            g.dx -= ox;
            g.dy -= oy;
            corr = QStringLiteral("вкл (%1,%2)").arg(-ox).arg(-oy);
        } else {
            corr = QStringLiteral("вкл, но поле %1,%2 выглядит неправдоподобно — проигнорировано")
                       .arg(ox)
                       .arg(oy);
        }
    }

    g.page_w = page_w - mxl - mxr;
    g.page_h = page_h - 2 * my;
    g.info = QStringLiteral("размер взят: ") + used + QStringLiteral(" (")
             + size_text(page_w, page_h)
             + QStringLiteral("); поля в точках: слева %1, справа %2, сверху/снизу %3")
                   .arg(mxl)
                   .arg(mxr)
                   .arg(my)
             + QStringLiteral(", макет ") + size_text(g.page_w, g.page_h)
             + QStringLiteral("; поправка на непечатаемое поле: ") + corr;
    return g;
}

} // namespace km
