#pragma once

// Refuses a second copy of the program in one login session. The guard holds its session
// mutex for the whole run; the system drops it when the process ends, also after a crash.

#include "foundation/km_logger.h"

#include <QString>

#include <memory>

namespace km {
namespace platform {
class SessionMutex;
}

class SingleInstanceChecker final
{
public:
    // Creates or opens the session mutex "Local\" + `mutex_name` at once. `runtime_folder`
    // stands for the session ("" is the current one). A failure to open it is not caught here.
    explicit SingleInstanceChecker(const QString &mutex_name,
                                   LogFunc log_func = {},
                                   const QString &runtime_folder = QString());
    ~SingleInstanceChecker();
    Q_DISABLE_COPY_MOVE(SingleInstanceChecker)

    // True when another copy in this session held the mutex at construction.
    bool is_running() const { return is_running_; }
    const QString &mutex_name() const { return mutex_name_; }
    bool holds_handle() const;

    // Closes the handle if it is still held; logs a failure; safe to call again.
    void release();

private:
    QString mutex_name_;
    LogFunc log_func_;
    std::unique_ptr<platform::SessionMutex> mutex_;
    bool is_running_ = false;
};

} // namespace km
