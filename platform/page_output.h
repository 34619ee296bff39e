#pragma once

// Page output of the virtual label printer: a finished document becomes PNG files, one per
// page, and a JSON manifest naming them, in the printer's output folder.

#include "platform/raster_page.h"

#include <QString>

namespace km::platform {

struct PageOutputInfo
{
    QString folder;
    QString printer_name;
    int dpi_x = 0;
    int dpi_y = 0;
};

// Writes the document's pages and then its manifest. Throws SpoolerError when the folder
// cannot be made or a file cannot be written.
void write_page_files(const PageOutputInfo &info, const RasterDocument &document);

} // namespace km::platform
