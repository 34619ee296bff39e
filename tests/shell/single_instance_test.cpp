/*
 * The tests check that one copy of the program per session can hold the named mutex, and where its
 * lock file lies. Temporary folders stand for sessions, so several checkers in one process can
 * play copies in the same session or in different ones.
 */
#include "shell/single_instance_checker.h"

#include "platform/session_mutex.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <unistd.h>

namespace {

TEST(SingleInstance, SecondCopyInSessionIsRefusedUntilTheFirstEnds)
{
    QTemporaryDir session;
    QStringList log;
    const auto logger = [&log](const QString &line) { log << line; };
    // The first checker is held by pointer and takes the mutex on construction, so it has to stay
    // alive while the second one tries.
    auto first = std::make_unique<km::SingleInstanceChecker>(QStringLiteral("KemriZUDMutex"),
                                                             logger, session.path());
    EXPECT_FALSE(first->is_running());
    EXPECT_EQ(first->mutex_name(), QStringLiteral("Local\\KemriZUDMutex"));

    km::SingleInstanceChecker second(QStringLiteral("KemriZUDMutex"), logger, session.path());
    EXPECT_TRUE(second.is_running());
    EXPECT_TRUE(first->holds_handle()) << "the first copy keeps its mutex";

    // The same name in another folder does not collide: the limit applies per session folder.
    QTemporaryDir other_session;
    km::SingleInstanceChecker elsewhere(QStringLiteral("KemriZUDMutex"), logger,
                                        other_session.path());
    EXPECT_FALSE(elsewhere.is_running());

    // Releasing twice must be harmless. After it, a new checker in the same folder gets the mutex
    // although `first` still exists.
    first->release();
    first->release();
    EXPECT_FALSE(first->holds_handle());
    km::SingleInstanceChecker later(QStringLiteral("KemriZUDMutex"), logger, session.path());
    EXPECT_FALSE(later.is_running());
    EXPECT_TRUE(log.isEmpty());
}

TEST(SingleInstance, LockFileLivesInTheSessionFolder)
{
    // The variable belongs to the whole process, so its value is saved here and put back at the
    // end if it was set.
    const QByteArray saved = qgetenv("XDG_RUNTIME_DIR");
    QTemporaryDir runtime;
    qputenv("XDG_RUNTIME_DIR", runtime.path().toLocal8Bit());
    EXPECT_EQ(km::platform::session_mutex_path(QStringLiteral("KemriZUDMutex")),
              runtime.path() + QStringLiteral("/KemriZUDMutex.lock"));
    // Without the variable the path falls back to the shared temporary folder, and the user id in
    // the name keeps different users apart.
    qunsetenv("XDG_RUNTIME_DIR");
    EXPECT_EQ(km::platform::session_mutex_path(QStringLiteral("KemriZUDMutex")),
              QDir::tempPath() + QStringLiteral("/KemriZUDMutex-%1.lock").arg(::getuid()));
    // The four characters "/../" become four underscores, so a name cannot lead out of the folder.
    EXPECT_EQ(km::platform::session_mutex_path(QStringLiteral("a/../b"), runtime.path()),
              runtime.path() + QStringLiteral("/a____b.lock"));
    if (!saved.isEmpty()) {
        qputenv("XDG_RUNTIME_DIR", saved);
    }
}

TEST(SingleInstance, UnopenableLockFileIsAnError)
{
    // The folder does not exist, so the lock file cannot be created. The constructor throws, which
    // keeps this case apart from "already running".
    EXPECT_THROW(km::SingleInstanceChecker(QStringLiteral("KemriZUDMutex"), {},
                                           QStringLiteral("/nonexistent/folder")),
                 km::platform::SessionMutexError);
}

} // namespace
