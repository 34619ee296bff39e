#pragma once

// What the programs that draw the themes on a real display share: a data folder of their own
// and the switch from one theme to the next, as the settings dialog makes it.

#include "foundation/app_paths.h"
#include "foundation/themes.h"
#include "schema/settings_schema.h"

#include <QApplication>
#include <QSettings>
#include <QTemporaryDir>

namespace km::test {

// The four themes in the order of the theme choice.
inline constexpr const char *THEMES_IN_ORDER[] = {THEME_DARK, THEME_LIGHT, THEME_WILDBERRIES,
                                                  THEME_OZON};

// Points the program's paths at `root` (through PROGRAMDATA): the themes the probe switches are
// stored there, never in the user's own settings.
inline void use_data_folder(const QTemporaryDir &root)
{
    qputenv("PROGRAMDATA", root.path().toLocal8Bit());
    init_utils(create_app_path_getter(QStringLiteral("Kemri_ZUD")));
}

// Stores `theme` as the current one and applies it to the application.
inline void switch_theme(const QString &theme)
{
    {
        auto s = open_settings();
        s->setValue(settings::current_theme.key(), theme);
        s->sync();
    }
    apply_app_theme(*qApp);
}

} // namespace km::test
