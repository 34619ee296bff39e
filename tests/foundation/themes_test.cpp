#include "foundation/themes.h"

#include "foundation/app_paths.h"
#include "platform/dark_mode.h"
#include "schema/settings_schema.h"
#include "tests/support/test_env.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QPainter>
#include <QPalette>
#include <QPushButton>
#include <QMap>
#include <QSettings>
#include <QSpinBox>
#include <QStyle>
#include <QStyleFactory>
#include <QStyleOptionButton>

#include <gtest/gtest.h>

#include <memory>
#include <utility>
#include <vector>

namespace {

const QString DARK = QString::fromUtf8(km::THEME_DARK);
const QString LIGHT = QString::fromUtf8(km::THEME_LIGHT);
const QString WILDBERRIES = QString::fromUtf8(km::THEME_WILDBERRIES);
const QString OZON = QString::fromUtf8(km::THEME_OZON);

// The result is dereferenced without a check, so a QApplication must exist before a test runs;
// with none, or with a plain QCoreApplication, the cast gives null.
QApplication &app()
{
    return *qobject_cast<QApplication *>(QCoreApplication::instance());
}

// Stores the name exactly as given, so a test can also store one that belongs to no theme. It
// changes only the settings; the application looks the same until a theme is applied.
void store_theme(const QString &name)
{
    auto s = km::open_settings();
    s->setValue(km::settings::current_theme.key(), name);
    // Writes the value out now, so that settings opened afterwards by the code under test find it.
    s->sync();
}

// The baseline for "standard" colours. It comes from a fresh style object rather than from the
// application, whose palette the tests keep changing. The palette is returned by value and
// outlives the temporary style.
QPalette fusion_standard_palette()
{
    std::unique_ptr<QStyle> fusion(QStyleFactory::create(QStringLiteral("Fusion")));
    return fusion->standardPalette();
}

// Every test leaves the application as the shared main made it.
class Themes : public ::testing::Test
{
protected:
    void TearDown() override
    {
        app().setStyleSheet(QString());
        // The palette belongs to the whole application, so without this the next test would start
        // with the last theme's colours.
        QApplication::setPalette(fusion_standard_palette());
        // An empty optional takes back the answer forced by the dark-mode test.
        km::platform::set_dark_mode_for_testing(std::nullopt);
    }
};

struct PaletteCase
{
    QString theme;
    QRgb window, window_text, base, text, button, button_text, link;
};

TEST_F(Themes, EachThemeSetsItsRolesInEveryGroupAndLeavesTheRestStandard)
{
    const PaletteCase cases[] = {
        {DARK, 0x1E1E1E, 0xFFFFFF, 0x2D2D2D, 0xFFFFFF, 0x3C3C3C, 0xFFFFFF, 0x4FC3F7},
        {LIGHT, 0xF5F5F5, 0x000000, 0xFFFFFF, 0x000000, 0xE0E0E0, 0x000000, 0x1565C0},
        {WILDBERRIES, 0x481173, 0xFFFFFF, 0xFFFFFF, 0x481173, 0xCB11AB, 0xFFFFFF, 0xFFD54F},
        {OZON, 0x005BFF, 0x000000, 0xFFFFFF, 0x000000, 0x246EF8, 0xFFFFFF, 0xFFFFFF},
    };
    const QPalette standard = fusion_standard_palette();
    // Applied one after the other, so that a colour left over from the previous theme shows.
    for (const PaletteCase &c : cases) {
        SCOPED_TRACE(c.theme.toStdString());
        store_theme(c.theme);
        km::apply_app_theme(app());

        EXPECT_EQ(app().styleSheet(), km::get_theme_qss(c.theme));
        const QPalette p = QApplication::palette();
        const std::pair<QPalette::ColorRole, QRgb> roles[] = {
            {QPalette::Window, c.window}, {QPalette::WindowText, c.window_text},
            {QPalette::Base, c.base},     {QPalette::Text, c.text},
            {QPalette::Button, c.button}, {QPalette::ButtonText, c.button_text},
            {QPalette::Link, c.link},     {QPalette::LinkVisited, c.link},
        };
        for (const QPalette::ColorGroup group :
             {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
            for (const auto &[role, rgb] : roles) {
                EXPECT_EQ(p.color(group, role), QColor(rgb)) << group << " " << role;
            }
            for (const QPalette::ColorRole untouched :
                 {QPalette::Highlight, QPalette::AlternateBase, QPalette::BrightText,
                  QPalette::ToolTipBase}) {
                EXPECT_EQ(p.color(group, untouched), standard.color(group, untouched));
            }
        }
        // While a sheet is set, style() is the sheet's wrapper; the style underneath shows
        // once it is gone.
        app().setStyleSheet(QString());
        EXPECT_EQ(QApplication::style()->name().toLower(), QStringLiteral("fusion"));
    }
}

// Stores nothing first, so it needs settings that hold no theme name. An absent setting gives both
// the dark palette and the dark sheet, unlike a stored name that is not listed, which gives the
// dark sheet only.
TEST_F(Themes, MissingSettingGivesTheDarkTheme)
{
    km::apply_app_theme(app());
    EXPECT_EQ(QApplication::palette().color(QPalette::Window), QColor(0x1E1E1E));
    EXPECT_EQ(QApplication::palette().color(QPalette::WindowText), QColor(Qt::white));
    EXPECT_EQ(app().styleSheet(), km::get_theme_qss(DARK));
}

// Names are matched exactly: another case or one trailing space is enough to miss. The two halves
// of a theme then fall back differently, the palette to standard Fusion and the sheet to the dark
// one.
TEST_F(Themes, UnlistedNameGetsStandardPaletteAndDarkSheet)
{
    const QString names[] = {DARK.toLower(), DARK + QLatin1Char(' '), QString(),
                             QStringLiteral("ozon"), QStringLiteral("Синяя")};
    for (const QString &name : names) {
        SCOPED_TRACE(name.toStdString());
        // Applying a listed theme first moves both palette and sheet away from the expected
        // result. Otherwise a call that did nothing could pass, because the application starts
        // with the standard palette.
        store_theme(OZON);
        km::apply_app_theme(app());
        store_theme(name);
        km::apply_app_theme(app());
        EXPECT_EQ(QApplication::palette(), fusion_standard_palette());
        EXPECT_EQ(app().styleSheet(), km::get_theme_qss(DARK));
        // The fallback is in the sheet lookup itself, so callers that ask for a sheet by name get
        // the dark one too.
        EXPECT_EQ(km::get_theme_qss(name), km::get_theme_qss(DARK));
    }
}

// Goes from a sheet with header and calendar rules to one that has neither. If the new sheet were
// appended to the old one, those rules would survive and keep colouring the widgets.
TEST_F(Themes, SwitchingReplacesTheWholeSheet)
{
    store_theme(WILDBERRIES);
    km::apply_app_theme(app());
    // Without this the later checks for absence would prove nothing, as the rule might never have
    // been there.
    ASSERT_TRUE(app().styleSheet().contains(QStringLiteral("QHeaderView::section")));
    store_theme(LIGHT);
    km::apply_app_theme(app());
    EXPECT_EQ(app().styleSheet(), km::get_theme_qss(LIGHT));
    EXPECT_FALSE(app().styleSheet().contains(QStringLiteral("QHeaderView")));
    EXPECT_FALSE(app().styleSheet().contains(QStringLiteral("QCalendarWidget")));
    // The palette has to follow as well: field text was 0x481173 under the previous theme.
    EXPECT_EQ(QApplication::palette().color(QPalette::Text), QColor(Qt::black));
}

// Compares the font rule as raw text, blanks included, whereas the rule-by-rule test evens out
// blanks before comparing.
TEST_F(Themes, SheetsAreDistinctAndStartWithTheFontRule)
{
    const QString sheets[] = {km::get_theme_qss(DARK), km::get_theme_qss(LIGHT),
                              km::get_theme_qss(WILDBERRIES), km::get_theme_qss(OZON)};
    for (int i = 0; i < 4; ++i) {
        EXPECT_TRUE(sheets[i].startsWith(QStringLiteral("* { font-family: 'Segoe UI'; }")));
        // Starting at i + 1 takes each pair once, six comparisons for four sheets, and never
        // compares a sheet with itself.
        for (int j = i + 1; j < 4; ++j) {
            EXPECT_NE(sheets[i], sheets[j]);
        }
    }
}

// A sheet as its rules in order: selector and declarations, blanks between words made single.
QList<QPair<QString, QString>> rules_of(const QString &sheet)
{
    // A plain split at braces, enough for these sheets because they have no nested blocks and no
    // braces inside values. It is not a general style sheet parser.
    QList<QPair<QString, QString>> rules;
    for (const QString &rule : sheet.split(QLatin1Char('}'), Qt::SkipEmptyParts)) {
        // SkipEmptyParts drops only pieces with no characters at all; a line break after the last
        // closing brace would still come through as a piece of blanks.
        if (rule.trimmed().isEmpty()) {
            continue;
        }
        // The piece "QPushButton:hover { background-color: #4d4d4d; " becomes the pair
        // "QPushButton:hover" and "background-color: #4d4d4d;". With no opening brace the index is
        // -1 and both halves hold the whole piece, so a malformed rule shows up as a mismatch
        // instead of vanishing.
        const qsizetype brace = rule.indexOf(QLatin1Char('{'));
        rules.append({rule.left(brace).simplified(), rule.mid(brace + 1).simplified()});
    }
    return rules;
}

struct SheetCase
{
    QString theme;
    // A vector, because the themes differ in length: 13 rules for LIGHT, 14 for DARK, 16 for
    // WILDBERRIES and 17 for OZON, before the shared arrow rules are added.
    std::vector<std::pair<const char *, const char *>> rules; // selector, declarations
};

// Every rule of the four sheets, tables, edit fields, frames and calendars among them, as the
// product's theme tables give them, followed by the spin boxes' arrow rules of this platform and
// the rules that keep the sheet off the tray's own message balloon.
TEST_F(Themes, EachSheetHoldsExactlyTheRulesOfItsThemeInOrder)
{
    const SheetCase cases[] = {
        {DARK,
         {
             {"*", "font-family: 'Segoe UI';"},
             {"QPushButton", "border-radius: 5px; padding: 8px; border: 1px solid #555; "
                             "background-color: #3c3c3c; color: white;"},
             {"QPushButton:hover", "background-color: #4d4d4d;"},
             {"QPushButton:disabled, QPushButton#startButton:disabled, "
              "QPushButton#stopButton:disabled, QPushButton#reprintButton:disabled",
              "background-color: #2a2a2a; color: #777777; border: 1px solid #333;"},
             {"QPushButton:checked", "background-color: #4CAF50; color: white; border: none;"},
             {"QPushButton#startButton", "background-color: #2e7d32; border: none;"},
             {"QPushButton#startButton:hover", "background-color: #1b5e20;"},
             {"QPushButton#stopButton", "background-color: #c62828; border: none;"},
             {"QPushButton#stopButton:hover", "background-color: #b71c1c;"},
             {"QPushButton#reprintButton", "background-color: #1565c0; border: none;"},
             {"QPushButton#reprintButton:hover", "background-color: #0d47a1;"},
             {"QLineEdit, QSpinBox, QTextEdit",
              "border: 1px solid #555; padding: 4px; background-color: #2d2d2d; color: white;"},
             {"QCalendarWidget QAbstractItemView:enabled",
              "selection-background-color: #4CAF50; selection-color: white;"},
             {"QFrame",
              "border: 1px solid #444; border-radius: 6px; background-color: transparent;"},
         }},
        {LIGHT,
         {
             {"*", "font-family: 'Segoe UI';"},
             {"QPushButton", "border: 1px solid #bcbcbc; border-radius: 5px; padding: 8px; "
                             "background-color: #e0e0e0; color: black;"},
             {"QPushButton:hover", "background-color: #d5d5d5;"},
             {"QPushButton:disabled, QPushButton#startButton:disabled, "
              "QPushButton#stopButton:disabled, QPushButton#reprintButton:disabled",
              "background-color: #f0f0f0; color: #a0a0a0; border: 1px solid #e0e0e0;"},
             {"QPushButton:checked", "background-color: #4CAF50; color: white; border: none;"},
             {"QPushButton#startButton", "background-color: #4CAF50; color: white; border: none;"},
             {"QPushButton#startButton:hover", "background-color: #45a049;"},
             {"QPushButton#stopButton", "background-color: #f44336; color: white; border: none;"},
             {"QPushButton#stopButton:hover", "background-color: #e53935;"},
             {"QPushButton#reprintButton",
              "background-color: #2196F3; color: white; border: none;"},
             {"QPushButton#reprintButton:hover", "background-color: #1e88e5;"},
             {"QLineEdit, QSpinBox, QTextEdit",
              "border: 1px solid #ccc; padding: 4px; background-color: white; color: black;"},
             {"QFrame",
              "border: 1px solid #ccc; border-radius: 6px; background-color: transparent;"},
         }},
        {WILDBERRIES,
         {
             {"*", "font-family: 'Segoe UI';"},
             {"QPushButton", "border-radius: 6px; padding: 8px; font-weight: bold; "
                             "background-color: #cb11ab; color: white; border: none;"},
             {"QPushButton:hover", "background-color: #e312c1;"},
             {"QPushButton:disabled, QPushButton#startButton:disabled, "
              "QPushButton#stopButton:disabled, QPushButton#reprintButton:disabled",
              "background-color: #a3629b; color: #e0e0e0;"},
             {"QPushButton:checked", "background-color: #00A046; color: white;"},
             {"QPushButton#startButton", "background-color: #00A046;"},
             {"QPushButton#startButton:hover", "background-color: #008B3D;"},
             {"QPushButton#stopButton", "background-color: #FF0000;"},
             {"QPushButton#stopButton:hover", "background-color: #CC0000;"},
             {"QPushButton#reprintButton", "background-color: #7a26c1;"},
             {"QLineEdit, QSpinBox", "border: 2px solid #cb11ab; border-radius: 4px; padding: 4px; "
                                     "background-color: white; color: black;"},
             {"QFrame",
              "border: 1px solid #cb11ab; border-radius: 6px; background-color: transparent;"},
             {"QTableWidget, QTableView, QTextEdit, QListWidget",
              "background-color: white; color: #481173; gridline-color: #cb11ab;"},
             {"QHeaderView::section", "background-color: #cb11ab; color: white; font-weight: bold; "
                                      "border: 1px solid #7a26c1; padding: 4px;"},
             {"QComboBox QAbstractItemView",
              "background-color: white; color: #481173; selection-background-color: #cb11ab; "
              "selection-color: white;"},
             {"QCalendarWidget QAbstractItemView:enabled",
              "selection-background-color: #cb11ab; selection-color: white;"},
         }},
        {OZON,
         {
             {"*", "font-family: 'Segoe UI';"},
             {"QPushButton", "border-radius: 6px; padding: 8px; font-weight: bold; "
                             "background-color: #598ff3; color: white; border: none;"},
             {"QPushButton:hover", "background-color: #004ADD;"},
             {"QPushButton:disabled, QPushButton#startButton:disabled, "
              "QPushButton#stopButton:disabled, QPushButton#reprintButton:disabled",
              "background-color: #b3ccff; color: #ffffff;"},
             {"QPushButton:checked", "background-color: #10C44C; color: white;"},
             {"QPushButton#startButton", "background-color: #10C44C;"},
             {"QPushButton#startButton:hover", "background-color: #0DA840;"},
             {"QPushButton#stopButton", "background-color: #F44336;"},
             {"QPushButton#stopButton:hover", "background-color: #E53935;"},
             {"QPushButton#reprintButton", "background-color: #598ff3;"},
             {"QPushButton#reprintButton:hover", "background-color: #004ADD;"},
             {"QLineEdit, QSpinBox", "border: 2px solid #598ff3; border-radius: 4px; padding: 4px; "
                                     "background-color: white; color: black;"},
             {"QFrame",
              "border: 1px solid #b3ccff; background-color: transparent; border-radius: 6px;"},
             {"QTableWidget, QTableView, QTextEdit, QListWidget",
              "background-color: white; color: black; gridline-color: #598ff3;"},
             {"QHeaderView::section", "background-color: #598ff3; color: white; font-weight: bold; "
                                      "border: none; padding: 4px;"},
             {"QComboBox QAbstractItemView",
              "background-color: white; color: black; selection-background-color: #598ff3; "
              "selection-color: white;"},
             {"QCalendarWidget QAbstractItemView:enabled",
              "selection-background-color: #598ff3; selection-color: white;"},
         }},
    };
    for (const SheetCase &c : cases) {
        SCOPED_TRACE(c.theme.toStdString());
        QList<QPair<QString, QString>> expected;
        for (const auto &[selector, declarations] : c.rules) {
            expected.append({QString::fromUtf8(selector), QString::fromUtf8(declarations)});
        }
        // Then, in every sheet, the step buttons' arrows under the Fusion style: white ones on
        // the dark theme's dark boxes, black ones on the white boxes of the others.
        const QString set = c.theme == DARK ? QStringLiteral("light") : QStringLiteral("dark");
        expected.append({QStringLiteral("QSpinBox::up-button, QSpinBox::down-button"),
                         QStringLiteral("width: 16px;")});
        expected.append({QStringLiteral("QSpinBox::up-arrow"),
                         QStringLiteral("image: url(:/km/arrows/up_%1.png); width: 9px; "
                                        "height: 5px;")
                             .arg(set)});
        expected.append({QStringLiteral("QSpinBox::down-arrow"),
                         QStringLiteral("image: url(:/km/arrows/down_%1.png); width: 9px; "
                                        "height: 5px;")
                             .arg(set)});
        expected.append({QStringLiteral("QSpinBox::up-arrow:disabled, QSpinBox::up-arrow:off"),
                         QStringLiteral("image: url(:/km/arrows/up_disabled.png);")});
        expected.append({QStringLiteral("QSpinBox::down-arrow:disabled, QSpinBox::down-arrow:off"),
                         QStringLiteral("image: url(:/km/arrows/down_disabled.png);")});
        expected.append(
            {QStringLiteral("QBalloonTip QLabel"),
             QStringLiteral("border: none; background-color: transparent; color: black;")});
        expected.append({QStringLiteral("QBalloonTip QPushButton, QBalloonTip QPushButton:hover"),
                         QStringLiteral("border: none; padding: 0px; background-color: "
                                        "transparent;")});
        const QList<QPair<QString, QString>> actual = rules_of(km::get_theme_qss(c.theme));
        ASSERT_EQ(actual.size(), expected.size());
        for (qsizetype i = 0; i < expected.size(); ++i) {
            EXPECT_EQ(actual[i].first, expected[i].first) << "rule " << i;
            EXPECT_EQ(actual[i].second, expected[i].second) << actual[i].first.toStdString();
        }
    }
}

// The colour the style sheet paints in the middle of a text-less button.
QColor painted_background(const QString &object_name, bool hovered, bool enabled)
{
    // The button is never shown; it serves as the widget that the sheet's selectors are matched
    // against.
    QPushButton button;
    // Set before polishing, so that selectors such as QPushButton#startButton already find the
    // name.
    button.setObjectName(object_name);
    button.resize(120, 40);
    button.setEnabled(enabled);
    // Polishing normally happens when a widget is first shown. This one stays hidden, so it is
    // asked for here to have the sheet applied.
    button.ensurePolished();
    QStyleOptionButton option;
    // Takes the rectangle, palette and enabled state from the button, so setEnabled has to come
    // earlier. It sets no text, which keeps the middle of the image free of letters.
    option.initFrom(&button);
    // Hover is a state of the mouse, which an offscreen test has not got: set it on the option.
    if (hovered) {
        option.state |= QStyle::State_MouseOver;
    }
    QImage image(button.size(), QImage::Format_ARGB32);
    // A new QImage holds undefined pixels. Starting transparent means that an unpainted middle has
    // alpha 0 and cannot equal one of the opaque expected colours.
    image.fill(Qt::transparent);
    QPainter painter(&image);
    // The button is passed as the widget too, because the sheet's style needs it to find the rules
    // that apply.
    button.style()->drawControl(QStyle::CE_PushButton, &option, &painter, &button);
    painter.end();
    // The middle is (60, 20), well away from the borders and the rounded corners of at most 6
    // pixels.
    return image.pixelColor(image.width() / 2, image.height() / 2);
}

// An empty object name stands for an ordinary button, which only the general QPushButton rules
// match.
struct ButtonCase
{
    QString theme;
    const char *object_name;
    QRgb normal, hover, disabled;
};

// A selector with an object name outweighs QPushButton:disabled, so a disabled start button would
// stay green if the sheets did not also list QPushButton#startButton:disabled. Painting the button
// shows the outcome of that contest, which the rule texts alone do not.
TEST_F(Themes, SheetsPaintControlButtonsByNameAndDisabledWinsOverTheirColour)
{
    // WILDBERRIES has no hover rule for reprintButton. Its named rule outweighs the general
    // QPushButton:hover, so normal and hover are both 0x7a26c1.
    const ButtonCase cases[] = {
        {DARK, "", 0x3c3c3c, 0x4d4d4d, 0x2a2a2a},
        {DARK, "startButton", 0x2e7d32, 0x1b5e20, 0x2a2a2a},
        {DARK, "stopButton", 0xc62828, 0xb71c1c, 0x2a2a2a},
        {DARK, "reprintButton", 0x1565c0, 0x0d47a1, 0x2a2a2a},
        {LIGHT, "", 0xe0e0e0, 0xd5d5d5, 0xf0f0f0},
        {LIGHT, "startButton", 0x4CAF50, 0x45a049, 0xf0f0f0},
        {LIGHT, "stopButton", 0xf44336, 0xe53935, 0xf0f0f0},
        {LIGHT, "reprintButton", 0x2196F3, 0x1e88e5, 0xf0f0f0},
        {WILDBERRIES, "", 0xcb11ab, 0xe312c1, 0xa3629b},
        {WILDBERRIES, "startButton", 0x00A046, 0x008B3D, 0xa3629b},
        {WILDBERRIES, "stopButton", 0xFF0000, 0xCC0000, 0xa3629b},
        {WILDBERRIES, "reprintButton", 0x7a26c1, 0x7a26c1, 0xa3629b},
        {OZON, "", 0x598ff3, 0x004ADD, 0xb3ccff},
        {OZON, "startButton", 0x10C44C, 0x0DA840, 0xb3ccff},
        {OZON, "stopButton", 0xF44336, 0xE53935, 0xb3ccff},
        {OZON, "reprintButton", 0x598ff3, 0x004ADD, 0xb3ccff},
    };
    for (const ButtonCase &c : cases) {
        SCOPED_TRACE((c.theme + QLatin1Char(' ') + QLatin1String(c.object_name)).toStdString());
        store_theme(c.theme);
        km::apply_app_theme(app());
        const QString name = QLatin1String(c.object_name);
        EXPECT_EQ(painted_background(name, false, true), QColor(c.normal));
        EXPECT_EQ(painted_background(name, true, true), QColor(c.hover));
        EXPECT_EQ(painted_background(name, false, false), QColor(c.disabled));
    }
}

// How many pixels of a spin box's step button (the top or bottom half of its right 16 pixels,
// less the frame) have about the colour `ink`.
int pixels_near(const QImage &image, bool up, QRgb ink)
{
    // For a 120 by 32 image this covers columns 104 to 116, and rows 2 to 15 for up or 16 to 29
    // for down. The halves do not overlap, so one arrow is never counted for the other.
    const QRect button(image.width() - 16, up ? 2 : image.height() / 2, 13, image.height() / 2 - 2);
    int count = 0;
    for (int y = button.top(); y <= button.bottom(); ++y) {
        for (int x = button.left(); x <= button.right(); ++x) {
            const QRgb p = image.pixel(x, y);
            // The differences of the three channels are added up, which lets slightly blended
            // pixels count. The limit still keeps the inks apart: 0x8C8C8C is 345 away from white
            // and 420 from black.
            if (qAbs(qRed(p) - qRed(ink)) + qAbs(qGreen(p) - qGreen(ink))
                    + qAbs(qBlue(p) - qBlue(ink))
                < 40) {
                ++count;
            }
        }
    }
    return count;
}

// Under the Fusion style the sheets' QSpinBox rule left the step buttons blank in every theme.
TEST_F(Themes, SpinBoxStepButtonsShowArrowsInEveryTheme)
{
    // The second value is the arrow colour of an enabled button that can still step. It is white
    // only for DARK, whose spin boxes have a dark background.
    const std::pair<QString, QRgb> themes[] = {
        {DARK, 0xFFFFFF}, {LIGHT, 0x000000}, {WILDBERRIES, 0x000000}, {OZON, 0x000000}};
    const QRgb grey = 0x8C8C8C;
    for (const auto &[theme, arrow] : themes) {
        SCOPED_TRACE(theme.toStdString());
        store_theme(theme);
        km::apply_app_theme(app());
        // One spin box to render, with the colour expected for each of its two arrows.
        struct Box
        {
            bool enabled;
            int value; // 10 is the maximum: no step up
            QRgb up, down;
        };
        // The three boxes are one that can step both ways, a disabled one, and one at its maximum.
        // In the last only the up arrow turns grey, so each button has to be judged separately.
        const Box boxes[] = {
            {true, 5, arrow, arrow}, {false, 5, grey, grey}, {true, 10, grey, arrow}};
        for (const Box &b : boxes) {
            QSpinBox box;
            box.setRange(0, 10);
            box.setValue(b.value);
            box.setEnabled(b.enabled);
            box.resize(120, 32);
            // Grabbing renders the widget into a pixmap without showing it on a screen.
            const QImage image = box.grab().toImage();
            for (const bool up : {true, false}) {
                const QRgb expected = up ? b.up : b.down;
                SCOPED_TRACE(std::string(up ? "up" : "down") + (b.enabled ? "" : ", disabled")
                             + ", value " + std::to_string(b.value));
                // A low threshold: it tells an arrow from a blank button without fixing the exact
                // shape, which may vary with smoothing.
                EXPECT_GE(pixels_near(image, up, expected), 4);
                if (expected == grey) {
                    // Grey pixels alone are not enough; none may remain in the normal arrow
                    // colour.
                    EXPECT_EQ(pixels_near(image, up, arrow), 0) << "greyed out";
                }
            }
        }
    }
}

// The named stopButton rule sets no text colour, so the grey 0x777777 has to come from the sheet's
// disabled rule. Polishing carries that colour into the button's palette, where it can be read
// without painting.
TEST_F(Themes, DisabledButtonTakesTheDisabledTextColour)
{
    store_theme(DARK);
    km::apply_app_theme(app());
    QPushButton button;
    button.setObjectName(QStringLiteral("stopButton"));
    button.setEnabled(false);
    button.ensurePolished();
    EXPECT_EQ(button.palette().color(QPalette::Disabled, QPalette::ButtonText), QColor(0x777777));
}

// Covers the function that follows the desktop's dark mode instead of the stored theme name. It
// changes the palette only.
TEST_F(Themes, DarkThemeFollowsTheDesktopAndKeepsTheSheet)
{
    // A marker sheet that belongs to no theme, so that clearing or replacing it would show.
    app().setStyleSheet(QStringLiteral("QLabel { color: red; }"));

    // The light desktop comes first, while the palette is still standard; after the dark branch
    // the same check would ask for a reset instead.
    km::platform::set_dark_mode_for_testing(false);
    km::apply_dark_theme(app());
    EXPECT_EQ(QApplication::palette(), fusion_standard_palette());
    EXPECT_EQ(app().styleSheet(), QStringLiteral("QLabel { color: red; }"));

    km::platform::set_dark_mode_for_testing(true);
    km::apply_dark_theme(app());
    const QPalette p = QApplication::palette();
    // Not the DARK theme's palette: the window is 53 in each channel here, against 0x1E, which is
    // 30, there.
    EXPECT_EQ(p.color(QPalette::Window), QColor(53, 53, 53));
    EXPECT_EQ(p.color(QPalette::Base), QColor(35, 35, 35));
    EXPECT_EQ(p.color(QPalette::Highlight), QColor(42, 130, 218));
    EXPECT_EQ(p.color(QPalette::HighlightedText), QColor(Qt::black));
    EXPECT_EQ(p.color(QPalette::BrightText), QColor(Qt::red));
    EXPECT_EQ(p.color(QPalette::ToolTipText), QColor(Qt::white));
    EXPECT_EQ(app().styleSheet(), QStringLiteral("QLabel { color: red; }"));
}

// A missing file is normal and keeps the current sheet, while an empty file is a valid sheet that
// clears it. Something that exists but cannot be read as UTF-8 text throws.
TEST_F(Themes, LoadStylesheetTakesTheDataFolderFileWhenThereIsOne)
{
    const QString before = QStringLiteral("QLabel { color: red; }");
    struct Case
    {
        const char *name;
        // The optional separates "no file" from "a file with no bytes", which lead to different
        // results.
        std::optional<QByteArray> file; // none: no file
        QString expected_sheet;
        bool throws;
        bool folder = false; // a folder in the file's place
    };
    const Case cases[] = {
        {"missing", std::nullopt, before, false},
        {"empty", QByteArray(), QString(), false},
        {"utf8", QByteArray("QLabel { font-family: 'Тест'; }"),
         QStringLiteral("QLabel { font-family: 'Тест'; }"), false},
        {"not utf8", QByteArray("QLabel { color: \xff\xfe; }"), before, true},
        {"folder", std::nullopt, before, true, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QString path = km::get_app_path(QStringLiteral("style.qss"));
        // The path may hold a file or a folder from the case before, and each call removes only
        // one of the two kinds.
        QFile::remove(path);
        QDir(path).removeRecursively();
        if (c.folder) {
            ASSERT_TRUE(QDir().mkpath(path));
        } else if (c.file) {
            // The file object goes out of scope at the end of this branch, which flushes and
            // closes it before the sheet is loaded.
            QFile f(path);
            ASSERT_TRUE(f.open(QIODevice::WriteOnly));
            f.write(*c.file);
        }
        // Set again for each case, because the case before may have cleared or replaced it.
        app().setStyleSheet(before);
        if (c.throws) {
            EXPECT_THROW(km::load_stylesheet(app()), std::runtime_error);
        } else {
            km::load_stylesheet(app());
        }
        // Also checked after a throw: a failed load has to leave the earlier sheet in place.
        EXPECT_EQ(app().styleSheet(), c.expected_sheet);
    }
}

} // namespace
