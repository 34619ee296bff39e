#include "platform/virtual_printer.h"

namespace km::platform {

VirtualPrinterSpooler::VirtualPrinterSpooler()
    : VirtualPrinterSpooler(QList<VirtualPrinterConfig>{VirtualPrinterConfig{}})
{
}

VirtualPrinterSpooler::VirtualPrinterSpooler(QList<VirtualPrinterConfig> printers)
    : printers_(std::move(printers))
{
}

QStringList VirtualPrinterSpooler::enum_printers()
{
    QStringList names;
    for (const VirtualPrinterConfig &printer : printers_) {
        names << printer.name;
    }
    return names;
}

PrinterHandle VirtualPrinterSpooler::open_printer(const QString &name)
{
    std::lock_guard<std::mutex> lock(mutex_);
    for (int i = 0; i < printers_.size(); ++i) {
        if (printers_[i].name == name) {
            const PrinterHandle handle = next_handle_++;
            open_.insert(handle, i);
            return handle;
        }
    }
    throw SpoolerError(ERROR_INVALID_PRINTER_NAME, QStringLiteral("Недопустимое имя принтера."));
}

const VirtualPrinterConfig &VirtualPrinterSpooler::config_for(PrinterHandle handle)
{
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = open_.constFind(handle);
    if (it == open_.constEnd()) {
        throw SpoolerError(ERROR_INVALID_HANDLE, QStringLiteral("Неверный дескриптор."));
    }
    return printers_[it.value()];
}

PrinterInfo2 VirtualPrinterSpooler::get_printer(PrinterHandle handle)
{
    const VirtualPrinterConfig &config = config_for(handle);
    return {config.name, config.driver_name, config.port};
}

DriverInfo2 VirtualPrinterSpooler::get_printer_driver(PrinterHandle handle)
{
    const VirtualPrinterConfig &config = config_for(handle);
    return {config.driver_name, QString()};
}

void VirtualPrinterSpooler::close_printer(PrinterHandle handle)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (open_.remove(handle) == 0) {
        throw SpoolerError(ERROR_INVALID_HANDLE, QStringLiteral("Неверный дескриптор."));
    }
}

std::optional<FileVersion> VirtualPrinterSpooler::get_file_version_info(const QString &path)
{
    Q_UNUSED(path);
    return std::nullopt;
}

} // namespace km::platform
