#pragma once

// The print spooler on CUPS: the machine's print queues through libcups, then the virtual label
// printers (the declared ones, and "Virtual Label Printer" always last, so that a machine
// without printers still has one). Pages are drawn by the shared raster model exactly as the
// virtual printer draws them and sent at EndDoc as one job of raster pages in the format the
// queue keeps dot for dot: PWG raster where the queue takes it as it is (IPP Everywhere), CUPS
// raster where a label driver turns it into the printer's language. Formats that filters
// re-render (PNG, PDF) are never sent.
//
// Every CUPS call goes through a connection of this spooler's own with a time-out, so a hung
// server costs at most that long. A virtual printer whose name no CUPS queue can have (the
// built-in one's has spaces) is opened and printed to without a word to the server, and
// libcups is loaded only when the server is first asked. The server is the one libcups names
// (CUPS_SERVER, else the machine's). Failures are SpoolerErrors that say in Russian what
// happened (no such queue, the queue refuses jobs and why, no server, no answer in time),
// without the Windows-style code in their text. Thread-safety as PrintSpooler.

#include "platform/raster_spooler.h"
#include "platform/virtual_printer.h"

namespace km::platform {

// Error codes of the CUPS backend, as the Windows spooler reports the like.
inline constexpr int ERROR_NOT_READY = 21;            // the queue does not accept jobs
inline constexpr int ERROR_TIMEOUT = 1460;            // the server did not answer in time
inline constexpr int RPC_S_SERVER_UNAVAILABLE = 1722; // no server to talk to
inline constexpr int ERROR_UNSUPPORTED_FORMAT = 1804; // the queue takes no raster we keep

// The time-out of every call to the CUPS server, in milliseconds.
inline constexpr int CUPS_TIMEOUT_MS = 5000;

// The page formats a queue can be sent.
enum class CupsRasterFormat { Pwg, Cups, None };

// The format to send a queue whose PPD has these lines (its cupsFilter and cupsFilter2 lines
// are read); a queue without a PPD (raw) takes PWG raster as it is.
CupsRasterFormat raster_format_for_ppd(const QByteArray &ppd_text);

class CupsSpooler final : public RasterSpooler
{
public:
    explicit CupsSpooler(int timeout_ms = CUPS_TIMEOUT_MS);
    CupsSpooler(QList<VirtualPrinterConfig> virtual_printers, int timeout_ms);
    ~CupsSpooler() override;
    Q_DISABLE_COPY_MOVE(CupsSpooler)

    QStringList enum_printers() override;
    PrinterHandle open_printer(const QString &name) override;
    PrinterInfo2 get_printer(PrinterHandle handle) override;
    DriverInfo2 get_printer_driver(PrinterHandle handle) override;
    void close_printer(PrinterHandle handle) override;
    std::optional<FileVersion> get_file_version_info(const QString &path) override;

    // The virtual printers behind the CUPS queues (for their output folders and test hooks).
    VirtualPrinterSpooler &virtual_printers();

protected:
    std::shared_ptr<RasterDevice> find_device(const QString &name) override;

private:
    struct Impl;
    std::unique_ptr<Impl> d_;
};

} // namespace km::platform
