#pragma once

// A named marker of the running copy within one login session (a named mutex in the session's
// local namespace on Windows). Here it is an exclusive flock on a lock file in the session's
// runtime folder; the kernel drops the lock with the process, also after a crash.
// Not thread-safe; one owner.

#include <QString>

#include <stdexcept>

namespace km::platform {

class SessionMutexError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

// $XDG_RUNTIME_DIR (one per session and user); else the temporary folder, where the lock
// file's name carries the user id so that users do not meet.
QString session_runtime_folder();

// The lock file of `name` in `runtime_folder` ("" means session_runtime_folder()).
QString session_mutex_path(const QString &name, const QString &runtime_folder = QString());

class SessionMutex final
{
public:
    // Opens (creating) the lock file and tries to take the lock at once, without waiting.
    // Throws SessionMutexError when the file cannot be opened.
    explicit SessionMutex(const QString &name, const QString &runtime_folder = QString());
    ~SessionMutex();
    Q_DISABLE_COPY_MOVE(SessionMutex)

    // True when another holder had the lock at construction.
    bool already_exists() const { return already_exists_; }
    bool is_open() const { return fd_ >= 0; }
    const QString &path() const { return path_; }

    // Closes the handle (dropping the lock if held). Throws SessionMutexError when closing
    // fails; a closed mutex does nothing.
    void close();

private:
    QString path_;
    int fd_ = -1;
    bool already_exists_ = false;
};

} // namespace km::platform
