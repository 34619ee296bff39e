/*
 * Moves the caller to the nice value -1, through setpriority or a replacement that tests install;
 * a refusal surfaces as a SystemError built from the errno value.
 */
#include "platform/process_priority.h"

#include "platform/system_error.h"

#include <mutex>

#include <cerrno>
#include <sys/resource.h>

namespace km::platform {

namespace {

constexpr int ABOVE_NORMAL_NICE = -1;

std::mutex setter_mutex;
NiceSetter nice_setter;

int system_set_nice(int nice)
{
    if (::setpriority(PRIO_PROCESS, 0, nice) == 0) {
        return 0;
    }
    return errno;
}

} // namespace

void raise_priority_above_normal()
{
    NiceSetter setter;
    {
        // The setter is copied under the lock but called after its release, so a setter may itself
        // install another.
        std::lock_guard<std::mutex> lock(setter_mutex);
        setter = nice_setter;
    }
    const int error = setter ? setter(ABOVE_NORMAL_NICE) : system_set_nice(ABOVE_NORMAL_NICE);
    if (error != 0) {
        throw SystemError(errno_text(error));
    }
}

void set_nice_setter_for_testing(NiceSetter setter)
{
    std::lock_guard<std::mutex> lock(setter_mutex);
    nice_setter = std::move(setter);
}

} // namespace km::platform
