#include "foundation/app_paths.h"
#include "tests/support/test_env.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace {

using km::create_app_path_getter;

TEST(AppPaths, NamesFolderAndFilesUnderProgramData)
{
    // Three folder levels are missing here, so the getter has to make the parents too, not just
    // the last folder.
    const QString root = km::test::programdata_root() + QStringLiteral("/not/yet/there");
    qputenv("PROGRAMDATA", root.toLocal8Bit());
    const km::PathFunc get_path = create_app_path_getter(QStringLiteral("Kemri_ZUD"));

    EXPECT_EQ(get_path(QString()), root + QStringLiteral("/Kemri_ZUD"));
    EXPECT_TRUE(QFileInfo(root + QStringLiteral("/Kemri_ZUD")).isDir());
    EXPECT_EQ(get_path(QStringLiteral("settings.ini")),
              root + QStringLiteral("/Kemri_ZUD/settings.ini"));
    // Only the folder is made, never the named file.
    EXPECT_FALSE(QFile::exists(root + QStringLiteral("/Kemri_ZUD/settings.ini")));
}

TEST(AppPaths, TheFolderAndTheSettingsAreTheUsersAloneWhateverTheUmask)
{
    const QString root = km::test::programdata_root() + QStringLiteral("/fresh");
    const km::test::ScopedEnv programdata("PROGRAMDATA", root);
    const km::test::ScopedUmask mask(0);
    // The folder with its missing parents, then the settings as QSettings writes them (through
    // a temporary file renamed into place), once new and once rewritten.
    ASSERT_EQ(km::get_app_path(), root + QStringLiteral("/Kemri_ZUD"));
    // A reader leaves a missing file missing.
    EXPECT_EQ(km::open_settings()->value(QStringLiteral("offset_x")), QVariant());
    EXPECT_FALSE(QFile::exists(root + QStringLiteral("/Kemri_ZUD/settings.ini")));
    for (const char *value : {"1", "2"}) {
        const auto settings = km::open_settings_to_write();
        settings->setValue(QStringLiteral("offset_x"), QString::fromLatin1(value));
        settings->sync();
        ASSERT_EQ(settings->status(), QSettings::NoError);
    }
    EXPECT_EQ(km::test::not_private(root), QStringList());
}

TEST(AppPaths, AnOpenDataFolderIsNarrowedOnceWithALogLine)
{
    const QString folder = km::get_app_path(); // made private
    ASSERT_EQ(::chmod(QFile::encodeName(folder).constData(), 0775), 0);
    km::keep_data_folder_private();
    km::keep_data_folder_private();
    EXPECT_EQ(km::test::not_private(folder), QStringList());
    const QString line = QStringLiteral("SYSTEM: Папка данных была открыта другим пользователям "
                                        "(права 0775), доступ закрыт (права 0700): ")
                         + folder;
    EXPECT_EQ(km::test::todays_log().count(line), 1) << km::test::todays_log().toStdString();
    EXPECT_EQ(km::test::todays_log().count(QStringLiteral("SYSTEM: ")), 1);
}

TEST(AppPaths, RootWithTrailingSeparatorGetsNoSecondOne)
{
    const QString root = km::test::programdata_root() + QLatin1Char('/');
    qputenv("PROGRAMDATA", root.toLocal8Bit());
    EXPECT_EQ(create_app_path_getter(QStringLiteral("X"))(QString()), root + QStringLiteral("X"));
}

TEST(AppPaths, FallsBackToExecutableFolderPerCallAndRecovers)
{
    // A file where the root folder should be: the data folder cannot be made.
    const QString blocker = km::test::programdata_root() + QStringLiteral("/blocker");
    QFile file(blocker);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.close();
    qputenv("PROGRAMDATA", blocker.toLocal8Bit());
    const km::PathFunc get_path = create_app_path_getter(QStringLiteral("Kemri_ZUD"));

    EXPECT_EQ(get_path(QStringLiteral("a.txt")),
              QCoreApplication::applicationDirPath() + QStringLiteral("/a.txt"));

    ASSERT_TRUE(QFile::remove(blocker));
    // The same getter object is asked again, so the fallback must not be remembered once the
    // obstacle is gone.
    EXPECT_EQ(get_path(QStringLiteral("a.txt")), blocker + QStringLiteral("/Kemri_ZUD/a.txt"));
}

TEST(AppPaths, RecreatesDeletedFolder)
{
    const km::PathFunc get_path = create_app_path_getter(QStringLiteral("Kemri_ZUD"));
    const QString folder = get_path(QString());
    ASSERT_TRUE(QDir(folder).removeRecursively());
    EXPECT_EQ(get_path(QString()), folder);
    EXPECT_TRUE(QFileInfo(folder).isDir());
}

TEST(AppPaths, UtilsForwardOnlyAfterInit)
{
    // An empty function takes out a getter set earlier; get_app_path then returns the name
    // unchanged.
    km::init_utils({});
    EXPECT_EQ(km::get_app_path(QStringLiteral("settings.ini")), QStringLiteral("settings.ini"));
    km::init_utils(create_app_path_getter(QStringLiteral("Kemri_ZUD")));
    EXPECT_EQ(km::get_app_path(QStringLiteral("settings.ini")),
              km::test::data_file(QStringLiteral("settings.ini")));
}

TEST(AppPaths, ResourcePathIsNextToExecutableWhetherOrNotItExists)
{
    EXPECT_EQ(km::resource_path(QStringLiteral("icon.ico")),
              QCoreApplication::applicationDirPath() + QStringLiteral("/icon.ico"));
}

} // namespace
