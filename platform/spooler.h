#pragma once

// The print spooler: the printers the machine knows, their information records and their
// drivers. On Windows this is winspool; here the virtual label printer stands behind it.
//
// Contract: one process-wide spooler, chosen at start-up (set_spooler) before any worker
// thread exists. Implementations must be safe to call from several threads at once.
// Failures are thrown as SpoolerError carrying a system-style error code and text.

#include <QString>
#include <QStringList>

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>

namespace km::platform {

class SpoolerError : public std::runtime_error
{
public:
    SpoolerError(int code, const QString &text);
    int code() const { return code_; }
    QString text() const;

private:
    int code_;
};

// Error codes as Windows reports them, so messages and tests read alike.
inline constexpr int ERROR_FILE_NOT_FOUND = 2;
inline constexpr int ERROR_INVALID_HANDLE = 6;
inline constexpr int ERROR_INVALID_PRINTER_NAME = 1801;

// The fields of PRINTER_INFO_2 that the program reads.
struct PrinterInfo2
{
    QString printer_name;
    QString driver_name;
    QString port_name;
};

// The fields of DRIVER_INFO_2 that the program reads.
struct DriverInfo2
{
    QString name;
    QString driver_path;
};

// The file-version double words of a version resource's fixed file information.
struct FileVersion
{
    std::uint32_t ms = 0;
    std::uint32_t ls = 0;
};

using PrinterHandle = std::uintptr_t;

class PrintSpooler
{
public:
    virtual ~PrintSpooler();

    // Names of the local printers, in the spooler's order.
    virtual QStringList enum_printers() = 0;
    // Throws SpoolerError when the printer is unknown.
    virtual PrinterHandle open_printer(const QString &name) = 0;
    virtual PrinterInfo2 get_printer(PrinterHandle handle) = 0;
    virtual DriverInfo2 get_printer_driver(PrinterHandle handle) = 0;
    virtual void close_printer(PrinterHandle handle) = 0;
    // The version resource of a file; empty when the file has none.
    virtual std::optional<FileVersion> get_file_version_info(const QString &path) = 0;
};

// The process-wide spooler (the virtual label printer unless set otherwise).
PrintSpooler &spooler();
void set_spooler(std::shared_ptr<PrintSpooler> spooler);

} // namespace km::platform
