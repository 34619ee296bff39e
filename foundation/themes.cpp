#include "foundation/themes.h"

#include "foundation/app_paths.h"
#include "foundation/km_logger.h"
#include "platform/dark_mode.h"
#include "schema/settings_schema.h"

#include <QApplication>
#include <QColor>
#include <QFile>
#include <QFileInfo>
#include <QPalette>
#include <QSettings>
#include <QStringDecoder>
#include <QStyle>

#include <cstdio>
#include <stdexcept>

namespace km {

namespace {

// The sheets fix the colours of the common widgets explicitly, so that the style's own
// colours cannot clash with the palette. The disabled rule also names the three control
// buttons, so that it wins over their own colour rules.
const char DARK_QSS[] = R"(* { font-family: 'Segoe UI'; }
QPushButton { border-radius: 5px; padding: 8px; border: 1px solid #555; background-color: #3c3c3c; color: white; }
QPushButton:hover { background-color: #4d4d4d; }
QPushButton:disabled, QPushButton#startButton:disabled, QPushButton#stopButton:disabled, QPushButton#reprintButton:disabled { background-color: #2a2a2a; color: #777777; border: 1px solid #333; }
QPushButton:checked { background-color: #4CAF50; color: white; border: none; }
QPushButton#startButton { background-color: #2e7d32; border: none; }
QPushButton#startButton:hover { background-color: #1b5e20; }
QPushButton#stopButton { background-color: #c62828; border: none; }
QPushButton#stopButton:hover { background-color: #b71c1c; }
QPushButton#reprintButton { background-color: #1565c0; border: none; }
QPushButton#reprintButton:hover { background-color: #0d47a1; }
QLineEdit, QSpinBox, QTextEdit { border: 1px solid #555; padding: 4px; background-color: #2d2d2d; color: white; }
QCalendarWidget QAbstractItemView:enabled { selection-background-color: #4CAF50; selection-color: white; }
QFrame { border: 1px solid #444; border-radius: 6px; background-color: transparent; }
)";

// An id selector outranks a plain QPushButton rule whatever the order, and outranks
// QPushButton:hover too. That is why the three control buttons carry hover rules of their own:
// without them they would keep their normal colour under the mouse. This sheet has no calendar
// rule, so a calendar's selection takes its colours from the palette.
const char LIGHT_QSS[] = R"(* { font-family: 'Segoe UI'; }
QPushButton { border: 1px solid #bcbcbc; border-radius: 5px; padding: 8px; background-color: #e0e0e0; color: black; }
QPushButton:hover { background-color: #d5d5d5; }
QPushButton:disabled, QPushButton#startButton:disabled, QPushButton#stopButton:disabled, QPushButton#reprintButton:disabled { background-color: #f0f0f0; color: #a0a0a0; border: 1px solid #e0e0e0; }
QPushButton:checked { background-color: #4CAF50; color: white; border: none; }
QPushButton#startButton { background-color: #4CAF50; color: white; border: none; }
QPushButton#startButton:hover { background-color: #45a049; }
QPushButton#stopButton { background-color: #f44336; color: white; border: none; }
QPushButton#stopButton:hover { background-color: #e53935; }
QPushButton#reprintButton { background-color: #2196F3; color: white; border: none; }
QPushButton#reprintButton:hover { background-color: #1e88e5; }
QLineEdit, QSpinBox, QTextEdit { border: 1px solid #ccc; padding: 4px; background-color: white; color: black; }
QFrame { border: 1px solid #ccc; border-radius: 6px; background-color: transparent; }
)";

// No hover rule for reprintButton: it keeps #7a26c1 under the mouse.
const char WILDBERRIES_QSS[] = R"(* { font-family: 'Segoe UI'; }
QPushButton { border-radius: 6px; padding: 8px; font-weight: bold; background-color: #cb11ab; color: white; border: none; }
QPushButton:hover { background-color: #e312c1; }
QPushButton:disabled, QPushButton#startButton:disabled, QPushButton#stopButton:disabled, QPushButton#reprintButton:disabled { background-color: #a3629b; color: #e0e0e0; }
QPushButton:checked { background-color: #00A046; color: white; }
QPushButton#startButton { background-color: #00A046; }
QPushButton#startButton:hover { background-color: #008B3D; }
QPushButton#stopButton { background-color: #FF0000; }
QPushButton#stopButton:hover { background-color: #CC0000; }
QPushButton#reprintButton { background-color: #7a26c1; }
QLineEdit, QSpinBox { border: 2px solid #cb11ab; border-radius: 4px; padding: 4px; background-color: white; color: black; }
QFrame { border: 1px solid #cb11ab; border-radius: 6px; background-color: transparent; }
QTableWidget, QTableView, QTextEdit, QListWidget { background-color: white; color: #481173; gridline-color: #cb11ab; }
QHeaderView::section { background-color: #cb11ab; color: white; font-weight: bold; border: 1px solid #7a26c1; padding: 4px; }
QComboBox QAbstractItemView { background-color: white; color: #481173; selection-background-color: #cb11ab; selection-color: white; }
QCalendarWidget QAbstractItemView:enabled { selection-background-color: #cb11ab; selection-color: white; }
)";

// The Stop button keeps a classic red instead of the theme's blue, so that it is never
// mistaken for another button.
const char OZON_QSS[] = R"(* { font-family: 'Segoe UI'; }
QPushButton { border-radius: 6px; padding: 8px; font-weight: bold; background-color: #598ff3; color: white; border: none; }
QPushButton:hover { background-color: #004ADD; }
QPushButton:disabled, QPushButton#startButton:disabled, QPushButton#stopButton:disabled, QPushButton#reprintButton:disabled { background-color: #b3ccff; color: #ffffff; }
QPushButton:checked { background-color: #10C44C; color: white; }
QPushButton#startButton { background-color: #10C44C; }
QPushButton#startButton:hover { background-color: #0DA840; }
QPushButton#stopButton { background-color: #F44336; }
QPushButton#stopButton:hover { background-color: #E53935; }
QPushButton#reprintButton { background-color: #598ff3; }
QPushButton#reprintButton:hover { background-color: #004ADD; }
QLineEdit, QSpinBox { border: 2px solid #598ff3; border-radius: 4px; padding: 4px; background-color: white; color: black; }
QFrame { border: 1px solid #b3ccff; background-color: transparent; border-radius: 6px; }
QTableWidget, QTableView, QTextEdit, QListWidget { background-color: white; color: black; gridline-color: #598ff3; }
QHeaderView::section { background-color: #598ff3; color: white; font-weight: bold; border: none; padding: 4px; }
QComboBox QAbstractItemView { background-color: white; color: black; selection-background-color: #598ff3; selection-color: white; }
QCalendarWidget QAbstractItemView:enabled { selection-background-color: #598ff3; selection-color: white; }
)";

// Under the Fusion style a QSpinBox rule with a border makes the style sheet draw the box
// itself, and its step buttons lose their arrows. These rules, after each theme's own, give the
// buttons a width and arrow images in the theme's text colour (grey when disabled or at the
// limit); nothing else of the sheets changes.
QString spin_arrow_rules(const char *arrows)
{
    // The marker %1 stands in the text twice and arg replaces both: "light" gives up_light.png and
    // down_light.png. The disabled images are shared by both sets, so their names are fixed.
    const QString set = QString::fromLatin1(arrows);
    return QStringLiteral("QSpinBox::up-button, QSpinBox::down-button { width: 16px; }\n"
                          "QSpinBox::up-arrow { image: url(:/km/arrows/up_%1.png); width: 9px; "
                          "height: 5px; }\n"
                          "QSpinBox::down-arrow { image: url(:/km/arrows/down_%1.png); width: 9px; "
                          "height: 5px; }\n"
                          "QSpinBox::up-arrow:disabled, QSpinBox::up-arrow:off { image: "
                          "url(:/km/arrows/up_disabled.png); }\n"
                          "QSpinBox::down-arrow:disabled, QSpinBox::down-arrow:off { image: "
                          "url(:/km/arrows/down_disabled.png); }\n")
        .arg(set);
}

// Qt's own message balloon of the tray, shown where the desktop has no notification service,
// draws black on pale yellow; the sheets' frames and text colours for labels and buttons (white
// in the dark and the Wildberries theme) must not reach its title, text and close button.
const char TRAY_MESSAGE_RULES[] =
    "QBalloonTip QLabel { border: none; background-color: transparent; color: black; }\n"
    "QBalloonTip QPushButton, QBalloonTip QPushButton:hover { border: none; padding: 0px; "
    "background-color: transparent; }\n";

struct ThemeColours
{
    const char *name;
    QRgb window;
    QRgb window_text;
    QRgb base;
    QRgb text;
    QRgb button;
    QRgb button_text;
    QRgb link; // links in labels (the support dialog's download link), visited ones alike
    const char *qss;
    const char *arrows; // "light" or "dark" arrow images
};

// The link colours read on the window colour (a contrast of at least 4.5): light blue on dark
// grey, dark blue on light grey, amber on purple and white on the strong blue.
const ThemeColours THEMES[] = {
    {THEME_DARK, 0x1E1E1E, 0xFFFFFF, 0x2D2D2D, 0xFFFFFF, 0x3C3C3C, 0xFFFFFF, 0x4FC3F7, DARK_QSS,
     "light"},
    {THEME_LIGHT, 0xF5F5F5, 0x000000, 0xFFFFFF, 0x000000, 0xE0E0E0, 0x000000, 0x1565C0, LIGHT_QSS,
     "dark"},
    {THEME_WILDBERRIES, 0x481173, 0xFFFFFF, 0xFFFFFF, 0x481173, 0xCB11AB, 0xFFFFFF, 0xFFD54F,
     WILDBERRIES_QSS, "dark"},
    {THEME_OZON, 0x005BFF, 0x000000, 0xFFFFFF, 0x000000, 0x246EF8, 0xFFFFFF, 0xFFFFFF, OZON_QSS,
     "dark"},
};

// Returns a pointer into the constant table, valid for the whole run, or nullptr for an unlisted
// name. The two callers treat nullptr differently: apply_app_theme leaves the standard palette
// alone, get_theme_qss takes the first row.
const ThemeColours *find_theme(const QString &name)
{
    for (const ThemeColours &theme : THEMES) {
        // The comparison is exact and case-sensitive: "Ozon" is found, "ozon" is not.
        if (name == QString::fromUtf8(theme.name)) {
            return &theme;
        }
    }
    return nullptr;
}

// The one-colour setter sets a role in every colour group.
void set_role(QPalette &palette, QPalette::ColorRole role, QRgb rgb)
{
    // QColor ignores the alpha byte of a QRgb, so the table's values without one, such as
    // 0x1E1E1E, still give opaque colours.
    palette.setColor(role, QColor(rgb));
}

void set_fusion_style()
{
    // setStyle answers with a null pointer when no style of that name can be created. Throwing
    // here keeps the callers from building a palette on some other style.
    if (QApplication::setStyle(QStringLiteral("Fusion")) == nullptr) {
        throw std::runtime_error("Qt style \"Fusion\" is not available");
    }
}

} // namespace

void apply_app_theme(QApplication &app)
{
    set_fusion_style();
    const QString name = settings::read(*open_settings(), settings::current_theme);
    QPalette palette = QApplication::style()->standardPalette();
    if (const ThemeColours *theme = find_theme(name)) {
        set_role(palette, QPalette::Window, theme->window);
        set_role(palette, QPalette::WindowText, theme->window_text);
        set_role(palette, QPalette::Base, theme->base);
        set_role(palette, QPalette::Text, theme->text);
        set_role(palette, QPalette::Button, theme->button);
        set_role(palette, QPalette::ButtonText, theme->button_text);
        set_role(palette, QPalette::Link, theme->link);
        set_role(palette, QPalette::LinkVisited, theme->link);
    }
    QApplication::setPalette(palette);
    app.setStyleSheet(get_theme_qss(name));
}

QString get_theme_qss(const QString &theme_name)
{
    const ThemeColours *found = find_theme(theme_name);
    const ThemeColours &theme = found != nullptr ? *found : THEMES[0]; // the dark sheet
    return QString::fromUtf8(theme.qss) + spin_arrow_rules(theme.arrows)
           + QString::fromLatin1(TRAY_MESSAGE_RULES);
}

void apply_dark_theme(QApplication &app)
{
    // The palette and the style are set through static functions of QApplication, so the object
    // itself is not needed.
    Q_UNUSED(app);
    // Asked before anything is changed; the answer then decides only the palette, as Fusion is set
    // in both cases.
    const bool dark = platform::apps_use_dark_mode();
    set_fusion_style();
    if (!dark) {
        // Sets the standard palette explicitly, so that a dark palette from an earlier call does
        // not remain.
        QApplication::setPalette(QApplication::style()->standardPalette());
        return;
    }
    // Starts empty and not from the standard palette: roles that are not named below are left for
    // Qt to resolve.
    QPalette palette;
    // Without a colour group, setColor covers the active, inactive and disabled groups alike, so
    // disabled text gets the same white as enabled text.
    palette.setColor(QPalette::Window, QColor(53, 53, 53));
    palette.setColor(QPalette::WindowText, Qt::white);
    palette.setColor(QPalette::Base, QColor(35, 35, 35));
    palette.setColor(QPalette::AlternateBase, QColor(53, 53, 53));
    palette.setColor(QPalette::ToolTipBase, Qt::white);
    palette.setColor(QPalette::ToolTipText, Qt::white);
    palette.setColor(QPalette::Text, Qt::white);
    palette.setColor(QPalette::Button, QColor(53, 53, 53));
    palette.setColor(QPalette::ButtonText, Qt::white);
    palette.setColor(QPalette::BrightText, Qt::red);
    palette.setColor(QPalette::Highlight, QColor(42, 130, 218));
    palette.setColor(QPalette::HighlightedText, Qt::black);
    QApplication::setPalette(palette);
}

// The file is read, checked and decoded in full before the application is touched, so a failure at
// any step leaves the earlier style sheet in force.
void load_stylesheet(QApplication &app)
{
    const QString path = get_app_path(QStringLiteral("style.qss"));
    // A missing file is an ordinary case: it is reported on standard output and the present sheet
    // stays. Only a file that exists but cannot be used throws.
    if (!QFileInfo::exists(path)) {
        write_stdout_line(
            QStringLiteral("SYSTEM: Файл style.qss не найден, используются стандартные стили."));
        return;
    }
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        throw std::runtime_error(file.errorString().toStdString());
    }
    const QByteArray bytes = file.readAll();
    // readAll has no failure result of its own and returns whatever it got, so a read that broke
    // off shows only in the file's error state. Without this check half a sheet could be applied.
    if (file.error() != QFileDevice::NoError) {
        throw std::runtime_error(file.errorString().toStdString());
    }
    QStringDecoder decoder(QStringDecoder::Utf8);
    const QString text = decoder.decode(bytes);
    // The decoder replaces invalid bytes and goes on, so the error flag has to be asked after
    // decoding. Otherwise a file in another encoding would be applied with damaged text.
    if (decoder.hasError()) {
        throw std::runtime_error(path.toStdString() + ": not valid UTF-8 text");
    }
    app.setStyleSheet(text);
    write_stdout_line(QStringLiteral("SYSTEM: Стили успешно применены."));
}

} // namespace km
