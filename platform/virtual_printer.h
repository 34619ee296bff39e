#pragma once

// The virtual label printer: a stand-in for a Windows label printer and its driver. Its
// pages are drawn with QPainter at the device resolution and written, at the end of each
// document, as PNG files with a JSON manifest into the printer's output folder.
//
// Printers are declared in an INI file: the one named by KEMRI_PRINTERS, else
// virtual_printers.ini in the data folder; without either there is one printer,
// "Virtual Label Printer" (203 dpi, 58x40 mm). One section per printer:
//
//   [label1]
//   name=Office Label Printer      ; the section name when missing
//   driver=Virtual Label Driver
//   driver_path=/path/driver.so    ; optional, with driver_version=1.2.3.4
//   port=FILE:
//   dpi_x=203
//   dpi_y=203
//   page_width_mm=58
//   page_height_mm=40
//   printable_left=0               ; printable area inside the page, dots
//   printable_top=0
//   printable_width=0              ; 0: up to the page's right edge
//   printable_height=0
//   paper_code=256
//   orientation=1
//   scale=100
//   output_folder=                 ; default printed/<printer name> in the data folder
//   missing=false                  ; fault rules: the printer cannot be found,
//   fail_start_doc=0               ; the n-th StartDoc (StartPage, EndPage, EndDoc) fails,
//   fail_start_page=0
//   fail_end_page=0
//   fail_end_doc=0
//   delay_ms=0                     ; every document and page call takes this long,
//   unreported_caps=110,111        ; these capability indexes report 0.
//
// The drawing (device contexts, fonts, pens, pages) is the shared raster model; this printer
// adds its declarations, its fault rules and its page output.
//
// Thread-safety: every call takes the spooler's lock; a device context belongs to the thread
// that created it. The call log and object counts serve tests.

#include "platform/raster_spooler.h"

#include <QHash>
#include <QList>
#include <QStringList>

#include <memory>
#include <mutex>

namespace km::platform {

inline const QString VIRTUAL_PRINTER_NAME = QStringLiteral("Virtual Label Printer");
inline const QString VIRTUAL_DRIVER_NAME = QStringLiteral("Virtual Label Driver");

// The environment variable naming the printer declaration file.
inline constexpr const char *VIRTUAL_PRINTERS_ENV = "KEMRI_PRINTERS";
inline const QString VIRTUAL_PRINTERS_FILE = QStringLiteral("virtual_printers.ini");

// No page image is larger than this many dots on a side, whatever a declaration says.
inline constexpr int VIRTUAL_MAX_PAGE_DOTS = 6000;
// The call log keeps at most this many of the latest calls.
inline constexpr int VIRTUAL_CALL_LOG_LIMIT = RASTER_CALL_LOG_LIMIT;

struct VirtualFaults
{
    bool missing = false;
    // The n-th call of the operation on this printer fails (counted from 1); 0: none fails.
    int fail_start_doc = 0;
    int fail_start_page = 0;
    int fail_end_page = 0;
    int fail_end_doc = 0;
    int delay_ms = 0;
    QList<int> unreported_caps;
};

struct VirtualPrinterConfig
{
    QString name = VIRTUAL_PRINTER_NAME;
    QString driver_name = VIRTUAL_DRIVER_NAME;
    QString port = QStringLiteral("FILE:");
    QString driver_path;
    std::optional<FileVersion> driver_version;
    int dpi_x = 203;
    int dpi_y = 203;
    double page_width_mm = 58.0;
    double page_height_mm = 40.0;
    int printable_left = 0;
    int printable_top = 0;
    int printable_width = 0;
    int printable_height = 0;
    int paper_code = 256;
    int orientation = 1;
    int scale = 100;
    QString output_folder;
    VirtualFaults faults;
};

// The page of a declaration, as its device capabilities report it.
PageFormat page_format(const VirtualPrinterConfig &config);

// A printer name as a file name: path separators, reserved and control characters become
// "_", leading and trailing blanks and dots go; never empty, never "." or "..".
QString safe_file_name(const QString &name);

// The product's data folder (data_root() plus the product's folder name).
QString virtual_printer_data_folder();
// Where a declared printer's documents go.
QString virtual_output_folder(const VirtualPrinterConfig &config);

class VirtualPrinterSpooler : public RasterSpooler
{
public:
    // The declared printers (KEMRI_PRINTERS, virtual_printers.ini, else the built-in one).
    VirtualPrinterSpooler();
    explicit VirtualPrinterSpooler(QList<VirtualPrinterConfig> printers);
    ~VirtualPrinterSpooler() override;
    Q_DISABLE_COPY_MOVE(VirtualPrinterSpooler)

    // Reads a declaration file; a missing or empty file gives no printers.
    static QList<VirtualPrinterConfig> load_declarations(const QString &ini_path);
    static QList<VirtualPrinterConfig> declared_printers();

    QStringList enum_printers() override;
    PrinterHandle open_printer(const QString &name) override;
    PrinterInfo2 get_printer(PrinterHandle handle) override;
    DriverInfo2 get_printer_driver(PrinterHandle handle) override;
    void close_printer(PrinterHandle handle) override;
    std::optional<FileVersion> get_file_version_info(const QString &path) override;

    // Test hooks.
    void set_faults(const QString &printer_name, const VirtualFaults &faults);
    // Printer handles not yet closed.
    int open_handles() const;
    // Where the printer's documents go.
    QString output_folder(const QString &printer_name) const;

    // The declared printer of that name as the raster model draws on it (letter case ignored),
    // or null; for a spooler that puts these printers behind its own.
    std::shared_ptr<RasterDevice> printer_device(const QString &name);

protected:
    std::shared_ptr<RasterDevice> find_device(const QString &name) override;

private:
    struct Impl;
    std::unique_ptr<Impl> d_;
};

} // namespace km::platform
