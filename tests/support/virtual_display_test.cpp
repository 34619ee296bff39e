// The virtual display of the tests: up only once a client reached it, replaced on another
// number a bounded number of times when its server does not come up, with each reason said.

#include "tests/support/required_tools.h"
#include "tests/support/virtual_display.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>

namespace {

TEST(VirtualDisplay, TwoDisplaysAreTheirOwnAndReachableWhileTheirServerRuns)
{
    std::unique_ptr<km::test::VirtualDisplay> first;
    KM_START_DISPLAY(first, 640, 480);
    std::unique_ptr<km::test::VirtualDisplay> second;
    KM_START_DISPLAY(second, 800, 600);
    EXPECT_NE(first->name(), second->name());
    EXPECT_TRUE(first->reachable());
    EXPECT_TRUE(second->reachable());
    const QString gone = first->name();
    first.reset();
    EXPECT_FALSE(QFile::exists(QStringLiteral("/tmp/.X%1-lock").arg(gone.mid(1))));
}

TEST(VirtualDisplay, AServerThatNeverComesUpIsTriedABoundedNumberOfTimesWithEachReason)
{
    // An "Xvfb" that fails as a server does when its number is taken.
    QTemporaryDir bin;
    ASSERT_TRUE(bin.isValid());
    QFile fake(bin.filePath(QStringLiteral("Xvfb")));
    ASSERT_TRUE(fake.open(QIODevice::WriteOnly));
    fake.write("#!/bin/sh\necho \"Fatal server error: Server is already active for display $1\" "
               ">&2\nexit 1\n");
    fake.close();
    fake.setPermissions(QFile::ReadOwner | QFile::ExeOwner);
    const QByteArray path = qgetenv("PATH");
    qputenv("PATH", bin.path().toLocal8Bit() + ':' + path);

    QString failure;
    const auto display = km::test::VirtualDisplay::start(640, 480, &failure);
    qputenv("PATH", path);

    EXPECT_FALSE(display);
    EXPECT_TRUE(failure.startsWith(QStringLiteral("no virtual display came up in 8 attempts:")))
        << failure.toStdString();
    const QStringList attempts = failure.split(QLatin1Char('\n')).mid(1);
    EXPECT_EQ(attempts.size(), km::test::VirtualDisplay::MAX_ATTEMPTS) << failure.toStdString();
    for (const QString &attempt : attempts) {
        EXPECT_TRUE(attempt.contains(QStringLiteral("Server is already active for display :"))
                    || attempt.contains(QStringLiteral("lock file is held")))
            << attempt.toStdString();
    }
}

} // namespace
