#pragma once

// The four colour themes of the application: Qt's Fusion style, six palette roles, the link
// colour and an
// application-wide style sheet that also colours the cell display's startButton, stopButton
// and reprintButton by object name. GUI thread only; no theme state is kept between calls.

#include <QString>

class QApplication;

namespace km {

// The known theme names, stored as the setting current_theme.
inline constexpr const char *THEME_DARK = "Темная"; // UTF-8; the default
inline constexpr const char *THEME_LIGHT = "Светлая";
inline constexpr const char *THEME_WILDBERRIES = "Wildberries";
inline constexpr const char *THEME_OZON = "Ozon";

// Reads current_theme from settings.ini afresh and sets the Fusion style, the theme's palette
// (built from the Fusion standard palette) and its style sheet, replacing the earlier ones.
// An unlisted name gets the unchanged standard palette and the dark sheet. Errors reach the
// caller; whatever was set before a failure stays set.
void apply_app_theme(QApplication &app);

// The style sheet of `theme_name` (exact match); any other name gives the dark sheet.
QString get_theme_qss(const QString &theme_name);

// Fusion with a dark palette when the desktop says its applications are dark, else the
// style's standard palette. The style sheet is left alone. Nothing in the program calls it.
void apply_dark_theme(QApplication &app);

// Sets the text of "style.qss" in the data folder as the application style sheet when the
// file exists. Throws std::runtime_error when it exists but cannot be read. Nothing in the
// program calls it.
void load_stylesheet(QApplication &app);

} // namespace km
