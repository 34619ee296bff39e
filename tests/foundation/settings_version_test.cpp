/*
 * Checks how verify_settings_version treats an existing or missing settings.ini when the program's
 * version is 3.5.0. The tests prepare the file through QSettings or as raw bytes, close it so that
 * its contents are on disk, make the call and then read the file and the day's log afresh. A
 * matching stamp leaves the file as it is; another stamp, or none, resets it to the new stamp and
 * the non-empty values of telegram_nick, pvz_id and pvz_name. The first test needs a data folder
 * without a settings file.
 */
#include "foundation/app_paths.h"
#include "tests/support/test_env.h"

#include <QFile>
#include <QSettings>

#include <gtest/gtest.h>

namespace {

QString settings_path()
{
    return km::get_app_path(QStringLiteral("settings.ini"));
}

using km::test::todays_log;

TEST(SettingsVersion, FirstStartWritesOnlyTheStamp)
{
    km::verify_settings_version(QStringLiteral("3.5.0"));
    QSettings s(settings_path(), QSettings::IniFormat);
    EXPECT_EQ(s.allKeys(), QStringList{QStringLiteral("app_version")});
    EXPECT_EQ(s.value(QStringLiteral("app_version")).toString(), QStringLiteral("3.5.0"));
    // With no file there is no old version to name, so the brackets in the log line are empty.
    EXPECT_TRUE(todays_log().contains(
        QStringLiteral("] Обнаружена старая версия настроек (). Выполняю сброс.\r\n")));
}

TEST(SettingsVersion, MatchingStampLeavesFileUntouched)
{
    {
        // The inner scope matters: QSettings writes its changes at the latest when it is
        // destroyed, and the text read next must already hold them.
        QSettings s(settings_path(), QSettings::IniFormat);
        s.setValue(QStringLiteral("app_version"), QStringLiteral("3.5.0"));
        s.setValue(QStringLiteral("printer"), QStringLiteral("P"));
    }
    const QString before = km::test::read_text(settings_path());
    km::verify_settings_version(QStringLiteral("3.5.0"));
    EXPECT_EQ(km::test::read_text(settings_path()), before);
    EXPECT_FALSE(todays_log().contains(QStringLiteral("Обнаружена")));
}

TEST(SettingsVersion, ResetKeepsNonEmptyIdentityKeysOnly)
{
    struct Case
    {
        const char *stamp;
        QString nick; // empty: key absent
        QString pvz_id;
        QString pvz_name;
        QStringList expected_keys;
    };
    // A newer stamp, 3.6.0, resets just as an older one does, and a trailing space is enough for a
    // mismatch. Values are kept by being non-empty, not by meaning: a single space, "0" and
    // "false" all survive.
    const Case cases[] = {
        {"3.6.0",
         QStringLiteral(" "),
         QString(),
         QStringLiteral("Склад"),
         {QStringLiteral("app_version"), QStringLiteral("pvz_name"),
          QStringLiteral("telegram_nick")}},
        {"3.4.2",
         QStringLiteral("0"),
         QStringLiteral("17"),
         QStringLiteral("false"),
         {QStringLiteral("app_version"), QStringLiteral("pvz_id"), QStringLiteral("pvz_name"),
          QStringLiteral("telegram_nick")}},
        {"3.5.0 ", QString(), QString(), QString(), {QStringLiteral("app_version")}},
    };
    for (const Case &c : cases) {
        // Each case starts from an empty file; keys kept by the case before would otherwise mix
        // in.
        QFile::remove(settings_path());
        {
            QSettings s(settings_path(), QSettings::IniFormat);
            s.setValue(QStringLiteral("app_version"), QString::fromUtf8(c.stamp));
            s.setValue(QStringLiteral("printer"), QStringLiteral("P"));
            s.setValue(QStringLiteral("Other/nested"), 5);
            // Empty values are written too, as keys with nothing after them, so the reset has to
            // drop such keys and not merely copy the three names.
            s.setValue(QStringLiteral("telegram_nick"), c.nick);
            s.setValue(QStringLiteral("pvz_id"), c.pvz_id);
            s.setValue(QStringLiteral("pvz_name"), c.pvz_name);
        }
        km::verify_settings_version(QStringLiteral("3.5.0"));
        QSettings s(settings_path(), QSettings::IniFormat);
        QStringList keys = s.allKeys();
        // The expected lists are in sorted order, so the comparison does not depend on how
        // QSettings orders its keys.
        keys.sort();
        EXPECT_EQ(keys, c.expected_keys) << c.stamp;
        EXPECT_EQ(s.value(QStringLiteral("app_version")).toString(), QStringLiteral("3.5.0"));
        if (!c.nick.isEmpty()) {
            EXPECT_EQ(s.value(QStringLiteral("telegram_nick")).toString(), c.nick);
        }
        EXPECT_TRUE(todays_log().contains(QStringLiteral("Обнаружена старая версия настроек (")
                                          + QString::fromUtf8(c.stamp)
                                          + QStringLiteral("). Выполняю сброс.")));
    }
}

TEST(SettingsVersion, KeptValueWithCommaSurvivesWhole)
{
    {
        QFile f(settings_path());
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        // Written by hand because QSettings would put quotes around a text with a comma. Unquoted,
        // it is read back as a list of two items, and a list of two converted to a single string
        // would come out empty; the reset has to carry the value over as it was read.
        f.write("[General]\napp_version=1.0\npvz_name=Склад 1, Москва\nprinter=P\n");
    }
    km::verify_settings_version(QStringLiteral("3.5.0"));
    QSettings s(settings_path(), QSettings::IniFormat);
    EXPECT_EQ(s.value(QStringLiteral("pvz_name")).toStringList(),
              (QStringList{QStringLiteral("Склад 1"), QStringLiteral("Москва")}));
    EXPECT_FALSE(s.contains(QStringLiteral("printer")));
}

TEST(SettingsVersion, GarbageFileIsReplacedByFreshStamp)
{
    {
        QFile f(settings_path());
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        QByteArray garbage;
        for (int i = 0; i < 4096; ++i) {
            // 7919 is odd, so the 4096 bytes run through all 256 values sixteen times, with zero
            // bytes, line breaks and brackets among them.
            garbage.append(static_cast<char>((i * 7919) % 256));
        }
        f.write(garbage);
    }
    km::verify_settings_version(QStringLiteral("3.5.0"));
    QSettings s(settings_path(), QSettings::IniFormat);
    EXPECT_EQ(s.value(QStringLiteral("app_version")).toString(), QStringLiteral("3.5.0"));
}

} // namespace
