#pragma once

// The printer passport: a diagnostic block for the daily log that tells which printer,
// driver, resolution, paper and page geometry a label is printed with. Pure text building;
// the print worker decides when to write it.

#include "printing/page_geometry.h"

#include "platform/spooler.h"

#include <QSize>
#include <QString>

#include <optional>

namespace km {

// What one passport shows.
struct PassportData
{
    QString printer_name;
    QString driver = QStringLiteral("?");
    QString port = QStringLiteral("?");
    QString paper = QStringLiteral("?");
    platform::PageFormat caps;
    QString label_size;
    int page_w = 0;
    int page_h = 0;
    QString info;
    QString template_name;
    int offset_x = 0;
    int offset_y = 0;
    QString screen;
    std::optional<QSize> settings_wh;
    std::optional<QSize> driver_wh;
};

// What makes a passport new: printer, label size, page size, capabilities and tuning.
struct PassportKey
{
    QString printer_name;
    QString label_size;
    int page_w = 0;
    int page_h = 0;
    platform::PageFormat caps;
    QString paper_source;
    bool correct_printable_offset = false;
    double margin_mm = 0.0;

    friend bool operator==(const PassportKey &a, const PassportKey &b)
    {
        return a.printer_name == b.printer_name && a.label_size == b.label_size
               && a.page_w == b.page_w && a.page_h == b.page_h && a.caps == b.caps
               && a.paper_source == b.paper_source
               && a.correct_printable_offset == b.correct_printable_offset
               && a.margin_mm == b.margin_mm;
    }
    friend bool operator!=(const PassportKey &a, const PassportKey &b) { return !(a == b); }
};

// `px` dots in millimetres at `dpi`, one digit after the point; "?" without a resolution.
QString mm_text(int px, int dpi);

// The driver's paper: "58x40 мм, код 256, поворот 1, масштаб 100%".
QString paper_text(const platform::DevMode &mode);

// The display scale part: "масштаб 125%, системный DPI 120 (125%)", the parts that are known,
// else "не удалось определить".
QString screen_info_text(std::optional<double> pixel_ratio, std::optional<int> system_dpi);

// Whether the driver's size differs from the settings' by more than a tenth of the latter.
bool paper_mismatch(const std::optional<QSize> &settings_wh, const std::optional<QSize> &driver_wh);

// The whole block, lines joined by line breaks, no break after the last.
QString passport_text(const PassportData &data);

} // namespace km
