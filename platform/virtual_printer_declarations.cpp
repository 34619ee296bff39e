// Reading the virtual printers' declarations (see virtual_printer.h for the file's form) and
// the page each declaration describes.

#include "platform/virtual_printer.h"

#include "platform/system_info.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSettings>

#include <algorithm>
#include <cmath>

namespace km::platform {

namespace {

const QString PRODUCT_FOLDER = QStringLiteral("Kemri_ZUD");

// An inch is 25.4 mm. At 203 dpi, 58 mm is 463.5 and rounds to 464 dots, and 40 mm is 319.7 and
// rounds to 320.
int dots(double mm, int dpi)
{
    return static_cast<int>(std::lround(mm * dpi / 25.4));
}

std::optional<FileVersion> parse_version(const QString &text)
{
    const QStringList parts = text.split(QLatin1Char('.'));
    if (parts.size() != 4) {
        return std::nullopt;
    }
    std::uint32_t v[4] = {};
    for (int i = 0; i < 4; ++i) {
        bool ok = false;
        const uint value = parts[i].trimmed().toUInt(&ok);
        // Each part has 16 bits in the packed form; a larger one would spill into its neighbour.
        if (!ok || value > 0xffffu) {
            return std::nullopt;
        }
        v[i] = value;
    }
    return FileVersion{(v[0] << 16) | v[1], (v[2] << 16) | v[3]};
}

} // namespace

PageFormat page_format(const VirtualPrinterConfig &config)
{
    PageFormat f;
    f.dpi_x = config.dpi_x;
    f.dpi_y = config.dpi_y;
    f.phys_w = std::clamp(dots(config.page_width_mm, config.dpi_x), 1, VIRTUAL_MAX_PAGE_DOTS);
    f.phys_h = std::clamp(dots(config.page_height_mm, config.dpi_y), 1, VIRTUAL_MAX_PAGE_DOTS);
    f.off_x = std::clamp(config.printable_left, 0, f.phys_w - 1);
    f.off_y = std::clamp(config.printable_top, 0, f.phys_h - 1);
    const int room_w = f.phys_w - f.off_x;
    const int room_h = f.phys_h - f.off_y;
    f.horz = config.printable_width > 0 ? std::min(config.printable_width, room_w) : room_w;
    f.vert = config.printable_height > 0 ? std::min(config.printable_height, room_h) : room_h;
    return f;
}

QString safe_file_name(const QString &name)
{
    static const QString reserved = QStringLiteral("/\\:*?\"<>|");
    QString out;
    out.reserve(name.size());
    for (const QChar c : name) {
        out += (c.unicode() < 0x20 || c.unicode() == 0x7f || reserved.contains(c))
                   ? QLatin1Char('_')
                   : c;
    }
    // Trimming follows the replacement, so "../x" first becomes ".._x" and then "_x". This also
    // empties "." and "..", which the last line turns into "printer".
    while (!out.isEmpty() && (out.front() == QLatin1Char('.') || out.front().isSpace())) {
        out.remove(0, 1);
    }
    while (!out.isEmpty() && (out.back() == QLatin1Char('.') || out.back().isSpace())) {
        out.chop(1);
    }
    // The limit counts UTF-16 units, not bytes.
    out.truncate(120);
    return out.isEmpty() ? QStringLiteral("printer") : out;
}

QString virtual_printer_data_folder()
{
    return data_root() + QLatin1Char('/') + PRODUCT_FOLDER;
}

QString virtual_output_folder(const VirtualPrinterConfig &config)
{
    // A declared folder is used exactly as it stands; safe_file_name() applies only to the default
    // built from the printer's name.
    if (!config.output_folder.isEmpty()) {
        return config.output_folder;
    }
    return virtual_printer_data_folder() + QStringLiteral("/printed/")
           + safe_file_name(config.name);
}

QList<VirtualPrinterConfig> VirtualPrinterSpooler::load_declarations(const QString &ini_path)
{
    QList<VirtualPrinterConfig> out;
    if (!QFileInfo::exists(ini_path)) {
        return out;
    }
    QSettings ini(ini_path, QSettings::IniFormat);
    // Relative output folders are resolved against the declaration file's own folder, so the
    // process's working directory has no influence.
    const QString base = QFileInfo(ini_path).absolutePath();
    const QStringList groups = ini.childGroups();
    for (const QString &group : groups) {
        ini.beginGroup(group);
        VirtualPrinterConfig c;
        // These helpers read relative to the group currently open in ini, so they work only
        // between beginGroup() and endGroup(). Here the fallback replaces a missing key, while a
        // key present with an empty value stays empty.
        const auto text = [&ini](const char *key, const QString &fallback) {
            return ini.value(QLatin1String(key), fallback).toString();
        };
        // Text that is no whole number gives the fallback, but a number out of range is moved to
        // the nearest limit: dpi_x=abc leaves 203, while dpi_x=5000 gives 2400.
        const auto number = [&ini](const char *key, int fallback, int lo, int hi) {
            bool ok = false;
            const int v = ini.value(QLatin1String(key)).toString().trimmed().toInt(&ok);
            return ok ? std::clamp(v, lo, hi) : fallback;
        };
        // Out-of-range values are not clamped here but replaced by the fallback: a width of 0 or
        // 12000 mm gives 58.
        const auto real = [&ini](const char *key, double fallback) {
            bool ok = false;
            const double v = ini.value(QLatin1String(key)).toString().trimmed().toDouble(&ok);
            return ok && v > 0.0 && v < 10000.0 ? v : fallback;
        };
        c.name = text("name", group);
        c.driver_name = text("driver", c.driver_name);
        c.driver_path = text("driver_path", QString());
        c.driver_version = parse_version(text("driver_version", QString()));
        c.port = text("port", c.port);
        c.dpi_x = number("dpi_x", c.dpi_x, 1, 2400);
        c.dpi_y = number("dpi_y", c.dpi_y, 1, 2400);
        c.page_width_mm = real("page_width_mm", c.page_width_mm);
        c.page_height_mm = real("page_height_mm", c.page_height_mm);
        // This limit is only a coarse one, as the page size is not applied yet; page_geometry()
        // later fits the area into the actual page.
        c.printable_left = number("printable_left", 0, 0, VIRTUAL_MAX_PAGE_DOTS);
        c.printable_top = number("printable_top", 0, 0, VIRTUAL_MAX_PAGE_DOTS);
        c.printable_width = number("printable_width", 0, 0, VIRTUAL_MAX_PAGE_DOTS);
        c.printable_height = number("printable_height", 0, 0, VIRTUAL_MAX_PAGE_DOTS);
        c.paper_code = number("paper_code", c.paper_code, 0, 65535);
        c.orientation = number("orientation", c.orientation, 0, 2);
        c.scale = number("scale", c.scale, 1, 1000);
        c.output_folder = text("output_folder", QString());
        if (!c.output_folder.isEmpty() && QDir::isRelativePath(c.output_folder)) {
            c.output_folder = base + QLatin1Char('/') + c.output_folder;
        }
        c.faults.missing = ini.value(QStringLiteral("missing"), false).toBool();
        c.faults.fail_start_doc = number("fail_start_doc", 0, 0, 1000000);
        c.faults.fail_start_page = number("fail_start_page", 0, 0, 1000000);
        c.faults.fail_end_page = number("fail_end_page", 0, 0, 1000000);
        c.faults.fail_end_doc = number("fail_end_doc", 0, 0, 1000000);
        c.faults.delay_ms = number("delay_ms", 0, 0, 60000);
        const QStringList caps =
            text("unreported_caps", QString())
                .split(QRegularExpression(QStringLiteral("[,\\s]+")), Qt::SkipEmptyParts);
        for (const QString &cap : caps) {
            bool ok = false;
            const int index = cap.toInt(&ok);
            // An entry that is no whole number is skipped without dropping the others.
            if (ok) {
                c.faults.unreported_caps.append(index);
            }
        }
        // Each group must be closed before the next one opens, or the next section would be looked
        // up inside this one.
        ini.endGroup();
        out.append(c);
    }
    return out;
}

QList<VirtualPrinterConfig> VirtualPrinterSpooler::declared_printers()
{
    // A named file replaces the default one entirely: if it is absent or has no sections, the
    // built-in printer is used and the data folder's file is not tried.
    const QString named = QString::fromLocal8Bit(qgetenv(VIRTUAL_PRINTERS_ENV));
    const QString path =
        !named.isEmpty() ? named
                         : virtual_printer_data_folder() + QLatin1Char('/') + VIRTUAL_PRINTERS_FILE;
    QList<VirtualPrinterConfig> printers = load_declarations(path);
    // The list returned is thus never empty; the added entry consists of the struct's default
    // values.
    if (printers.isEmpty()) {
        printers.append(VirtualPrinterConfig{});
    }
    return printers;
}

} // namespace km::platform
