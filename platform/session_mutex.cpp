/*
 * Marks a name as taken by holding an exclusive lock on a file. The path is built first from a
 * folder and a cleaned name, then the constructor opens that file and tries the lock once. Finding
 * it held is a normal outcome kept in a flag, while other failures throw. The lock lasts as long
 * as the descriptor, and the file itself stays on disk.
 */
#include "platform/session_mutex.h"

#include <QDir>
#include <QFile>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace km::platform {

QString session_runtime_folder()
{
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (!runtime.isEmpty() && QDir(runtime).exists()) {
        return runtime;
    }
    return QDir::tempPath();
}

QString session_mutex_path(const QString &name, const QString &runtime_folder)
{
    QString folder = runtime_folder;
    bool per_user_folder = !folder.isEmpty();
    if (folder.isEmpty()) {
        folder = session_runtime_folder();
        // Stays false when XDG_RUNTIME_DIR is itself the temporary folder, so the user id is added
        // there too.
        per_user_folder = folder != QDir::tempPath();
    }
    // The name becomes a file name: keep it to safe characters.
    QString safe;
    for (const QChar c : name) {
        // Different names can share a lock: "a b" and "a_b" both become a_b.
        safe += (c.isLetterOrNumber() || c == QLatin1Char('_') || c == QLatin1Char('-'))
                    ? c
                    : QLatin1Char('_');
    }
    QString file = safe;
    if (!per_user_folder) {
        file += QStringLiteral("-%1").arg(::getuid());
    }
    return QDir(folder).filePath(file + QStringLiteral(".lock"));
}

SessionMutex::SessionMutex(const QString &name, const QString &runtime_folder)
    : path_(session_mutex_path(name, runtime_folder))
{
    const QByteArray native = QFile::encodeName(path_);
    // O_CLOEXEC matters because an inherited descriptor would keep the lock alive in a child
    // program.
    fd_ = ::open(native.constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd_ < 0) {
        throw SessionMutexError(std::string("не удалось открыть ") + native.constData() + ": "
                                + std::strerror(errno));
    }
    int rc = 0;
    do {
        rc = ::flock(fd_, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        if (errno != EWOULDBLOCK) {
            // Saved first because close may overwrite errno; the destructor will not run after
            // this throw, so the descriptor is released here.
            const int err = errno;
            ::close(fd_);
            fd_ = -1;
            throw SessionMutexError(std::string("не удалось заблокировать ") + native.constData()
                                    + ": " + std::strerror(err));
        }
        // Another copy holds it; keep the handle open like an opened existing mutex.
        already_exists_ = true;
    }
}

SessionMutex::~SessionMutex()
{
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

void SessionMutex::close()
{
    if (fd_ < 0) {
        return;
    }
    const int fd = fd_;
    if (::close(fd) != 0 && errno != EINTR) {
        throw SessionMutexError(std::strerror(errno));
    }
    fd_ = -1;
}

} // namespace km::platform
