/*
 * Checks the settings table for unique keys and fixed totals, then the typed reads against an INI
 * file in the test's data folder: defaults first, then awkward stored values.
 */
#include "schema/settings_schema.h"
#include "tests/support/test_env.h"

#include <QSet>
#include <QSettings>

#include <gtest/gtest.h>

namespace {

namespace s = km::settings;

TEST(SettingsSchema, DialogKeysAndExtras)
{
    int dialog = 0;
    QSet<QString> names;
    for (const s::KeyInfo &row : s::schema()) {
        dialog += row.in_dialog ? 1 : 0;
        // Checked before the insert, because the set would swallow a repeated key.
        EXPECT_FALSE(names.contains(row.key)) << row.key.toStdString();
        names.insert(row.key);
    }
    // With 52 distinct keys, 45 in the dialog leaves 7 outside it; adding a setting means updating
    // these totals.
    EXPECT_EQ(dialog, 45);
    EXPECT_EQ(names.size(), 52);
    EXPECT_TRUE(names.contains(QStringLiteral("reminder_3_days")));
    EXPECT_TRUE(names.contains(QStringLiteral("window_geometry")));
}

TEST(SettingsSchema, TypedReadsUseDefaultsAndSurviveGarbage)
{
    QSettings st(km::test::data_file(QStringLiteral("s.ini")), QSettings::IniFormat);
    EXPECT_EQ(s::read(st, s::start_key), QStringLiteral("F4"));
    EXPECT_EQ(s::read(st, s::current_theme), QStringLiteral("Темная"));
    EXPECT_EQ(s::read(st, s::start_print_number), 1);
    EXPECT_TRUE(s::read(st, s::print_defect));

    // Text that is no number reads as the default, 1.
    st.setValue(QStringLiteral("start_print_number"), QStringLiteral("много"));
    st.setValue(QStringLiteral("footer_custom_text"), QStringLiteral("a, b; c=d"));
    st.setValue(QStringLiteral("reminder_1_text"), QString());
    st.sync();
    QSettings again(st.fileName(), QSettings::IniFormat);
    EXPECT_EQ(s::read(again, s::start_print_number), 1);
    EXPECT_EQ(s::read(again, s::footer_custom_text), QStringLiteral("a, b; c=d"));
    // QSettings returns an unquoted INI value with commas as a list, so the read has to join it
    // again.
    again.setValue(QStringLiteral("pvz_name"),
                   QStringList{QStringLiteral("a"), QStringLiteral("b")});
    EXPECT_EQ(s::read(again, s::pvz_name), QStringLiteral("a, b"));
    // The fallback applies only to an absent key, so a stored empty text stays empty.
    EXPECT_EQ(again.value(s::reminder_key(1, s::reminder_text.name), s::reminder_text.fallback())
                  .toString(),
              QString());
}

} // namespace
