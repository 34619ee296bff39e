// The data folder holds every number and barcode of the day (the log, the printed pages):
// what the program makes there is its user's alone whatever the umask, and a folder an
// earlier version left open to others is narrowed once, with a line in the log.

#include "tests/robust/kmzd_run.h"

#include "tests/support/test_env.h"

#include <QDir>
#include <QFileInfo>

#include <sys/stat.h>

namespace km::robust {
namespace {

const QString NARROWED = QStringLiteral("SYSTEM: Папка данных была открыта другим пользователям");

class DataFolder : public KmzdTest, public testing::WithParamInterface<unsigned>
{
protected:
    // The program started with the umask of the case.
    bool start_with_umask()
    {
        const test::ScopedUmask mask(GetParam());
        return start();
    }
};

TEST_P(DataFolder, WhatTheProgramMakesIsItsUsersAloneWhateverTheUmask)
{
    ASSERT_TRUE(QDir(test::data_folder()).removeRecursively());
    // A fresh start makes the folder, the settings and the log.
    ASSERT_TRUE(start_with_umask());
    ASSERT_TRUE(e2e::wait_until([] { return QFileInfo::exists(test::todays_log_path()); }));
    EXPECT_TRUE(close());
    ASSERT_TRUE(QFileInfo::exists(test::data_file(QStringLiteral("settings.ini"))));
    EXPECT_EQ(test::not_private(test::data_folder()), QStringList());

    // A label on the virtual printer: its folders and pages, and the settings rewritten.
    write_settings({{QStringLiteral("printer"), QStringLiteral("Virtual Label Printer")},
                    {QStringLiteral("label_size"), QStringLiteral("58x40")}});
    ASSERT_TRUE(start_with_umask());
    ASSERT_TRUE(start_listening());
    ASSERT_EQ(post_number(QStringLiteral("12-345")), 200);
    ASSERT_TRUE(e2e::wait_until(
        [&] { return document_count(QStringLiteral("Virtual Label Printer")) == 1; }));
    EXPECT_TRUE(close());
    EXPECT_EQ(test::not_private(test::data_folder()), QStringList());
    // A fresh folder was never open: nothing to narrow, nothing said.
    EXPECT_TRUE(log_messages().filter(NARROWED).isEmpty());
}

INSTANTIATE_TEST_SUITE_P(
    EachUmask,
    DataFolder,
    testing::Values(0u, 022u, 077u),
    [](const testing::TestParamInfo<unsigned> &mask) {
        return QStringLiteral("Umask%1").arg(mask.param, 3, 8, QLatin1Char('0')).toStdString();
    });

class OpenDataFolder : public KmzdTest
{
};

TEST_F(OpenDataFolder, IsNarrowedOnceWithALogLine)
{
    const QByteArray folder = QFile::encodeName(test::data_folder());
    ASSERT_EQ(::chmod(folder.constData(), 0755), 0);
    ASSERT_TRUE(start());
    EXPECT_TRUE(close());
    EXPECT_EQ(QFileInfo(test::data_folder()).permissions(),
              QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner
                  | QFileDevice::ReadUser | QFileDevice::WriteUser | QFileDevice::ExeUser);
    const QString line = NARROWED + QStringLiteral(" (права 0755), доступ закрыт (права 0700): ")
                         + test::data_folder();
    EXPECT_EQ(log_messages().filter(NARROWED), QStringList{line});

    // The next start finds it private and says nothing more.
    ASSERT_TRUE(start());
    EXPECT_TRUE(close());
    EXPECT_EQ(log_messages().filter(NARROWED), QStringList{line});
}

} // namespace
} // namespace km::robust
