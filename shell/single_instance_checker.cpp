/*
 * Tells whether another copy runs by opening a named session mutex in the constructor. The handle
 * stays open until release() or the destructor, so the object must live as long as this copy is to
 * be noticed by others.
 */
#include "shell/single_instance_checker.h"

#include "platform/session_mutex.h"

#include <cstdio>

namespace km {

namespace {
const QString LOCAL_NAMESPACE = QStringLiteral("Local\\");

void print_line(const QString &text)
{
    std::printf("%s\n", text.toUtf8().constData());
    std::fflush(stdout);
}
} // namespace

SingleInstanceChecker::SingleInstanceChecker(const QString &mutex_name,
                                             LogFunc log_func,
                                             const QString &runtime_folder)
    : mutex_name_(LOCAL_NAMESPACE + mutex_name)
    , log_func_(log_func ? std::move(log_func) : LogFunc(print_line))
{
    // The session's namespace is the runtime folder; the file carries the bare name.
    mutex_ = std::make_unique<platform::SessionMutex>(mutex_name, runtime_folder);
    // Read once: is_running() keeps this answer even after the other copy has ended.
    is_running_ = mutex_->already_exists();
}

SingleInstanceChecker::~SingleInstanceChecker()
{
    release();
}

bool SingleInstanceChecker::holds_handle() const
{
    return mutex_ && mutex_->is_open();
}

void SingleInstanceChecker::release()
{
    if (!holds_handle()) {
        return;
    }
    // The destructor comes through here, and an exception leaving a destructor would terminate the
    // program.
    try {
        mutex_->close();
    } catch (const std::exception &e) {
        log_func_(QStringLiteral("Не удалось освободить мьютекс: ") + QString::fromUtf8(e.what()));
    }
}

} // namespace km
