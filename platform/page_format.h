#pragma once

// A printer's page as its device capabilities report it, in dots: the record the printers
// describe their pages with and the print worker reads them into.

namespace km::platform {

// The eight device capabilities the program reads; 0 (or less) means not reported.
struct PageFormat
{
    int dpi_x = 0;
    int dpi_y = 0;
    int horz = 0; // printable area's size
    int vert = 0;
    int phys_w = 0;
    int phys_h = 0;
    int off_x = 0; // printable area's corner inside the physical page
    int off_y = 0;

    friend bool operator==(const PageFormat &a, const PageFormat &b)
    {
        return a.dpi_x == b.dpi_x && a.dpi_y == b.dpi_y && a.horz == b.horz && a.vert == b.vert
               && a.phys_w == b.phys_w && a.phys_h == b.phys_h && a.off_x == b.off_x
               && a.off_y == b.off_y;
    }
    friend bool operator!=(const PageFormat &a, const PageFormat &b) { return !(a == b); }
};

} // namespace km::platform
