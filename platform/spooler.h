#pragma once

// The print spooler and printer device contexts: the printers the machine knows, their
// information records and drivers, and drawing label pages on a printer. On Windows this is
// winspool and GDI; here the virtual label printer stands behind it.
//
// Contract: one process-wide spooler, chosen at start-up (set_spooler) before any worker
// thread exists, or handed to a class that prints. Implementations must be safe to call from
// several threads at once; one device context is used by one thread at a time (its owner).
// Failures are thrown as SpoolerError carrying a system-style error code and text.

#include <QSize>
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
    // The text reads "(code, text)" as Windows' errors do; with `code_in_text` false it is
    // "(text)" alone, for an error whose text says in the user's words what happened (the
    // CUPS backend's, whose codes mean nothing to a user of this system).
    SpoolerError(int code, const QString &text, bool code_in_text = true);
    int code() const { return code_; }
    QString text() const;

private:
    int code_;
};

// Error codes as Windows reports them, so messages and tests read alike.
inline constexpr int ERROR_FILE_NOT_FOUND = 2;
inline constexpr int ERROR_INVALID_HANDLE = 6;
inline constexpr int ERROR_INVALID_PARAMETER = 87;
inline constexpr int ERROR_BUSY = 170;
inline constexpr int ERROR_INVALID_PRINTER_NAME = 1801;
inline constexpr int ERROR_PRINTER_NOT_FOUND = 3012;

// Device-capability indexes (GetDeviceCaps).
inline constexpr int HORZRES = 8;
inline constexpr int VERTRES = 10;
inline constexpr int LOGPIXELSX = 88;
inline constexpr int LOGPIXELSY = 90;
inline constexpr int PHYSICALWIDTH = 110;
inline constexpr int PHYSICALHEIGHT = 111;
inline constexpr int PHYSICALOFFSETX = 112;
inline constexpr int PHYSICALOFFSETY = 113;

// Background modes (SetBkMode) and the pen style the program uses.
inline constexpr int TRANSPARENT = 1;
inline constexpr int OPAQUE = 2;
inline constexpr int PS_SOLID = 0;

// The device mode fields the program reads: sizes in tenths of a millimetre. A spooler that
// has no counterpart of a field (CUPS has no paper code, orientation or scale of a queue's
// default) leaves it empty.
struct DevMode
{
    int paper_width = 0;            // dmPaperWidth
    int paper_length = 0;           // dmPaperLength
    std::optional<int> paper_size;  // dmPaperSize
    std::optional<int> orientation; // dmOrientation
    std::optional<int> scale;       // dmScale
};

// The fields of PRINTER_INFO_2 that the program reads.
struct PrinterInfo2
{
    QString printer_name;
    QString driver_name;
    QString port_name;
    std::optional<DevMode> dev_mode;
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

// The arguments of CreateFont that the program sets; the others are the defaults.
struct LogFont
{
    QString face;
    int height = 0; // > 0: character cell height in device units
    int width = 0;  // 0: the face's natural width
    int escapement = 0;
    int orientation = 0;
    int weight = 0;
};

using PrinterHandle = std::uintptr_t;
using DeviceContext = std::uintptr_t;
using GdiObject = std::uintptr_t;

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

    // Device contexts. create_dc makes an unbound context; create_printer_dc binds it to the
    // named printer with the driver's own device mode. A context is deleted with delete_dc.
    virtual DeviceContext create_dc() = 0;
    virtual void create_printer_dc(DeviceContext dc, const QString &printer_name) = 0;
    virtual void delete_dc(DeviceContext dc) = 0;
    // The capability of the given index; 0 when the driver does not report it.
    virtual int get_device_caps(DeviceContext dc, int index) = 0;

    // Documents and pages. start_doc returns the spooler's job id.
    virtual int start_doc(DeviceContext dc, const QString &doc_name) = 0;
    virtual void start_page(DeviceContext dc) = 0;
    virtual void end_page(DeviceContext dc) = 0;
    virtual void end_doc(DeviceContext dc) = 0;
    virtual void abort_doc(DeviceContext dc) = 0;

    // Drawing. Coordinates are device units with the origin at the printable area's corner.
    // select_object returns the object it displaced. delete_object fails for an object that
    // is still selected into a context, as GDI does.
    virtual int set_bk_mode(DeviceContext dc, int mode) = 0;
    virtual GdiObject create_font(const LogFont &font) = 0;
    virtual GdiObject create_pen(int style, int width, std::uint32_t color) = 0;
    virtual GdiObject select_object(DeviceContext dc, GdiObject object) = 0;
    virtual void delete_object(GdiObject object) = 0;
    virtual void text_out(DeviceContext dc, int x, int y, const QString &text) = 0;
    virtual QSize get_text_extent(DeviceContext dc, const QString &text) = 0;
    virtual void move_to(DeviceContext dc, int x, int y) = 0;
    virtual void line_to(DeviceContext dc, int x, int y) = 0;
};

// The process-wide spooler (the virtual label printer unless set otherwise).
PrintSpooler &spooler();
std::shared_ptr<PrintSpooler> shared_spooler();
void set_spooler(std::shared_ptr<PrintSpooler> spooler);

} // namespace km::platform
