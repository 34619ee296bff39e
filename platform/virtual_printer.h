#pragma once

// The virtual label printer: a stand-in for a Windows label printer and its driver.
// Without a declaration file it offers one printer, "Virtual Label Printer".

#include "platform/spooler.h"

#include <QHash>

#include <mutex>

namespace km::platform {

inline const QString VIRTUAL_PRINTER_NAME = QStringLiteral("Virtual Label Printer");
inline const QString VIRTUAL_DRIVER_NAME = QStringLiteral("Virtual Label Driver");

struct VirtualPrinterConfig
{
    QString name = VIRTUAL_PRINTER_NAME;
    QString driver_name = VIRTUAL_DRIVER_NAME;
    QString port = QStringLiteral("FILE:");
};

class VirtualPrinterSpooler : public PrintSpooler
{
public:
    VirtualPrinterSpooler();
    explicit VirtualPrinterSpooler(QList<VirtualPrinterConfig> printers);

    QStringList enum_printers() override;
    PrinterHandle open_printer(const QString &name) override;
    PrinterInfo2 get_printer(PrinterHandle handle) override;
    DriverInfo2 get_printer_driver(PrinterHandle handle) override;
    void close_printer(PrinterHandle handle) override;
    std::optional<FileVersion> get_file_version_info(const QString &path) override;

private:
    const VirtualPrinterConfig &config_for(PrinterHandle handle);

    QList<VirtualPrinterConfig> printers_;
    std::mutex mutex_;
    QHash<PrinterHandle, int> open_;
    PrinterHandle next_handle_ = 1;
};

} // namespace km::platform
