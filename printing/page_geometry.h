#pragma once

// The page geometry of a print job: the label area in printer dots, the origin shift that the
// printer canvas adds to every coordinate, and a description of how both were found. Pure
// computation on the label size text and the printer's device capabilities.

#include "platform/page_format.h"

#include <QSize>
#include <QString>

#include <optional>
#include <stdexcept>

namespace km {

// Printer tuning, fixed in the program.
inline const QString PAPER_SOURCE = QStringLiteral("settings"); // or "driver"
inline constexpr double LABEL_MARGIN_MM = 1.0;                  // right, top and bottom margin
inline constexpr double LABEL_MARGIN_LEFT_MM = 0.0;             // left margin
inline constexpr bool CORRECT_PRINTABLE_OFFSET = false;
// Idle seconds after which the printer is opened afresh before a job (0: before every job,
// below 0: never for idleness), and the seconds within which one error text is not shown again.
inline constexpr double REOPEN_AFTER_IDLE_SEC = 5.0;
inline constexpr double ERROR_THROTTLE_SEC = 15.0;
inline const QString LABEL_SIZE_PATTERN =
    QString::fromUtf8("^\\s*(\\d+)\\s*[xXхХ×]\\s*(\\d+)\\s*$");

// Labels smaller than this many dots on a side are refused.
inline constexpr int MIN_LABEL_DOTS = 40;
// The resolution assumed when the driver reports none.
inline constexpr int FALLBACK_DPI = 203;

// A problem in the settings that no second attempt can cure.
class ConfigError : public std::runtime_error
{
public:
    explicit ConfigError(const QString &message);
    QString message() const;
};

// The tuning a computation runs with (the module constants unless a test says otherwise).
struct GeometryTuning
{
    QString paper_source = PAPER_SOURCE;
    double margin_mm = LABEL_MARGIN_MM;
    double margin_left_mm = LABEL_MARGIN_LEFT_MM;
    bool correct_printable_offset = CORRECT_PRINTABLE_OFFSET;
};

struct PageGeometry
{
    // The label area (the Geometry record's fields).
    int page_w = 0;
    int page_h = 0;
    int dpi_x = FALLBACK_DPI;
    int dpi_y = FALLBACK_DPI;
    // The origin shift for the canvas; may be negative.
    int dx = 0;
    int dy = 0;
    QString info;
    // Both candidate page sizes, for the passport's comparison.
    std::optional<QSize> settings_wh;
    std::optional<QSize> driver_wh;
};

// The label size text in dots; empty when it does not match the size pattern or its dots do
// not fit an int.
std::optional<QSize> label_size_dots(const QString &label_size, int dpi_x, int dpi_y);

// Throws ConfigError for an unrecognised or too small size.
PageGeometry build_page_geometry(const QString &label_size,
                                 const platform::PageFormat &caps,
                                 const GeometryTuning &tuning = GeometryTuning{});

} // namespace km
