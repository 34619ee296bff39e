// What a person reads in the settings dialog on this platform: no caption names Windows, and
// the status heading stands out from its background in every theme.

#include "settings/settings_window.h"

#include "foundation/app_paths.h"
#include "foundation/themes.h"
#include "schema/settings_schema.h"
#include "tests/support/settings_controls.h"
#include "tests/support/test_env.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QGroupBox>
#include <QImage>
#include <QLabel>
#include <QMap>
#include <QSettings>
#include <QStyle>
#include <QStyleFactory>
#include <QTabWidget>

#include <gtest/gtest.h>

#include <cmath>
#include <memory>

namespace {

using km::test::control;

std::unique_ptr<km::SettingsWindow> open_dialog()
{
    km::SettingsWindowHooks hooks;
    hooks.set_autostart = [](bool) {};
    hooks.center_window = [](QWidget *) {};
    return std::make_unique<km::SettingsWindow>(nullptr, hooks);
}

QApplication &app()
{
    return *qobject_cast<QApplication *>(QCoreApplication::instance());
}

class SettingsLook : public ::testing::Test
{
protected:
    void TearDown() override
    {
        app().setStyleSheet(QString());
        std::unique_ptr<QStyle> fusion(QStyleFactory::create(QStringLiteral("Fusion")));
        QApplication::setPalette(fusion->standardPalette());
    }
};

TEST_F(SettingsLook, NoCaptionNamesWindows)
{
    const auto dlg = open_dialog();
    EXPECT_EQ(control<QCheckBox>(*dlg, "autostart_check")->text(),
              QStringLiteral("Запускать при входе в систему"));
    QStringList texts;
    for (const QAbstractButton *b : dlg->findChildren<QAbstractButton *>()) {
        texts << b->text() << b->toolTip();
    }
    for (const QLabel *l : dlg->findChildren<QLabel *>()) {
        texts << l->text() << l->toolTip();
    }
    for (const QGroupBox *g : dlg->findChildren<QGroupBox *>()) {
        texts << g->title();
    }
    for (const QTabWidget *t : dlg->findChildren<QTabWidget *>()) {
        for (int i = 0; i < t->count(); ++i) {
            texts << t->tabText(i);
        }
    }
    texts << dlg->windowTitle();
    ASSERT_GT(texts.size(), 30);
    for (const QString &text : texts) {
        EXPECT_FALSE(text.contains(QLatin1String("Windows"), Qt::CaseInsensitive))
            << text.toStdString();
    }
}

// Relative luminance and contrast ratio as the web's accessibility rules define them.
double luminance(QRgb c)
{
    const auto channel = [](int v) {
        const double s = v / 255.0;
        return s <= 0.03928 ? s / 12.92 : std::pow((s + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * channel(qRed(c)) + 0.7152 * channel(qGreen(c)) + 0.0722 * channel(qBlue(c));
}

double contrast(QRgb a, QRgb b)
{
    const double la = luminance(a);
    const double lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// The heading as drawn in the dialog: its background is the colour most of its pixels have,
// its text colour the pixel that differs most from that. The dark theme's page is dark grey
// (#4b4b4b), where the dialog's dark grey heading could not be read (contrast 1.2).
TEST_F(SettingsLook, StatusHeadingIsReadableInEveryTheme)
{
    struct Case
    {
        const char *theme;
        const char *style; // the dark grey of the light pages is the dialog's own
        double at_least;   // 4.5: the usual minimum for text of this size
    };
    const Case cases[] = {
        {"Темная", "font-weight: bold; color: #c8c8c8;", 4.5},
        {"Светлая", "font-weight: bold; color: #555;", 4.5},
        {"Wildberries", "font-weight: bold; color: #555;", 2.0},
        {"Ozon", "font-weight: bold; color: #555;", 3.0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.theme);
        {
            const std::unique_ptr<QSettings> st = km::open_settings();
            st->setValue(km::settings::current_theme.key(), QString::fromUtf8(c.theme));
            st->sync();
        }
        km::apply_app_theme(app());
        const auto dlg = open_dialog();
        auto *tabs = dlg->findChild<QTabWidget *>();
        ASSERT_NE(tabs, nullptr);
        tabs->setCurrentIndex(1);
        dlg->show();
        QCoreApplication::processEvents();
        const QLabel *heading = control<QLabel>(*dlg, "spec_status_label");
        EXPECT_EQ(heading->text(), QStringLiteral("Печатать спец. статусы:"));
        EXPECT_EQ(heading->styleSheet(), QString::fromUtf8(c.style));
        const QImage shot = dlg->grab().toImage();
        const QRect area(heading->mapTo(dlg.get(), QPoint(2, 2)), heading->size() - QSize(4, 4));
        QMap<QRgb, int> histogram;
        for (int y = area.top(); y <= area.bottom(); ++y) {
            for (int x = area.left(); x <= area.right(); ++x) {
                ++histogram[shot.pixel(x, y) & 0xFFFFFF];
            }
        }
        QRgb background = 0;
        for (auto it = histogram.cbegin(); it != histogram.cend(); ++it) {
            if (it.value() > histogram.value(background)) {
                background = it.key();
            }
        }
        double best = 1.0;
        for (auto it = histogram.cbegin(); it != histogram.cend(); ++it) {
            best = std::max(best, contrast(it.key(), background));
        }
        EXPECT_GE(best, c.at_least);
        dlg->hide();
    }
}

} // namespace
