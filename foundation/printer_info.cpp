// The chosen printer's driver and version, for the log's start-up block.

#include "foundation/km_logger.h"
#include "foundation/logger_internal.h"
#include "platform/spooler.h"

#include <QFileInfo>

namespace km {

using detail::pad_label;

// Works in two stages. The spooler gives the driver's name and the path of its file, then that
// file gives the version. A std::exception in the first stage puts the error text in the driver
// field; a failure in the second costs only the version, and the driver's name is kept.
std::tuple<QString, QString, QString> get_printer_info(const QString &printer_name)
{
    const QString na = QStringLiteral("N/A");
    // Both an empty name and the "Не выбран" entry mean that there is no printer to open, so the
    // spooler is not asked at all.
    if (printer_name.isEmpty() || printer_name == QStringLiteral("Не выбран")) {
        return {printer_name, na, na};
    }
    platform::PrintSpooler &spooler = platform::spooler();
    QString driver_name;
    QString driver_path;
    try {
        const platform::PrinterHandle handle = spooler.open_printer(printer_name);
        // The inner try exists for the handle: on an exception it is closed before the rethrow,
        // otherwise after the block. Either way the outer catch turns a std::exception into text.
        try {
            const platform::PrinterInfo2 info = spooler.get_printer(handle);
            driver_name = info.driver_name.isEmpty() ? QStringLiteral("Unknown") : info.driver_name;
            driver_path = spooler.get_printer_driver(handle).driver_path;
        } catch (...) {
            spooler.close_printer(handle);
            throw;
        }
        spooler.close_printer(handle);
    } catch (const std::exception &e) {
        return {printer_name, QStringLiteral("Ошибка: ") + QString::fromUtf8(e.what()), na};
    }

    QString version = na;
    if (!driver_path.isEmpty() && QFileInfo::exists(driver_path)) {
        try {
            const std::optional<platform::FileVersion> v =
                spooler.get_file_version_info(driver_path);
            // Each 32-bit half packs two 16-bit numbers, the high one first: ms 0x000A0002 and ls
            // 0x4A610001 give "10.2.19041.1".
            if (v.has_value()) {
                version = QStringLiteral("%1.%2.%3.%4")
                              .arg(v->ms >> 16)
                              .arg(v->ms & 0xffffu)
                              .arg(v->ls >> 16)
                              .arg(v->ls & 0xffffu);
            }
        } catch (...) {
            version = na;
        }
    }
    return {printer_name, driver_name, version};
}

void log_printer_info(const QString &printer_name,
                      const QString &pvz_id,
                      const QString &pvz_name,
                      const QString &label_size,
                      int offset_x,
                      int offset_y)
{
    const auto [name, driver, version] = get_printer_info(printer_name);
    Q_UNUSED(driver);
    QStringList lines;
    lines << QStringLiteral("=== INIT INFO ===");
    lines << pad_label("PVZ ID:") + pvz_id;
    lines << pad_label("PVZ Name:") + pvz_name;
    lines << pad_label("Printer:") + name + QStringLiteral(" (Driver v. ") + version
                 + QLatin1Char(')');
    lines << pad_label("Label:") + label_size + QStringLiteral(" | Offset X: ")
                 + QString::number(offset_x) + QStringLiteral(", Y: ") + QString::number(offset_y);
    // Seventeen characters, the width of the "=== INIT INFO ===" heading, so the block closes with
    // a line of equal length.
    lines << QString(17, QLatin1Char('='));
    log_event(lines.join(QLatin1Char('\n')));
}

} // namespace km
