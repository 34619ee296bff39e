/*
 * Checks that the data root comes from PROGRAMDATA first, then XDG_DATA_HOME, then .local/share
 * under the home folder, and that memory size, system name, admin state and screen size can be
 * read on the machine running the tests.
 */
#include "platform/system_info.h"
#include "tests/support/test_env.h"

#include <QDir>

#include <gtest/gtest.h>

namespace {

TEST(SystemInfo, DataRootPrecedence)
{
    const QByteArray saved_xdg = qgetenv("XDG_DATA_HOME");
    qputenv("PROGRAMDATA", "/pd");
    qputenv("XDG_DATA_HOME", "/xdg");
    EXPECT_EQ(km::platform::data_root(), QStringLiteral("/pd"));
    qunsetenv("PROGRAMDATA");
    EXPECT_EQ(km::platform::data_root(), QStringLiteral("/xdg"));
    qunsetenv("XDG_DATA_HOME");
    EXPECT_EQ(km::platform::data_root(), QDir::homePath() + QStringLiteral("/.local/share"));
    // qgetenv gives an empty array for an unset variable too, so XDG_DATA_HOME stays unset unless
    // it held text before.
    if (!saved_xdg.isEmpty()) {
        qputenv("XDG_DATA_HOME", saved_xdg);
    }
}

TEST(SystemInfo, MachineFacts)
{
    EXPECT_TRUE(km::platform::total_physical_memory().value_or(0) > 0);
    EXPECT_FALSE(km::platform::os_identity().system.isEmpty());
    EXPECT_TRUE(km::platform::is_user_admin().has_value());
    // The offscreen platform has a primary screen of a known size.
    const auto size = km::platform::primary_screen_size();
    ASSERT_TRUE(size.has_value());
    EXPECT_GT(size->width(), 0);
}

} // namespace
