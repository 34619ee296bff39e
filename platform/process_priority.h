#pragma once

// The scheduling priority of the running process. Windows' above-normal class is one step
// above normal; here that is the nice value -1 (normal is 0). Lowering the nice value needs
// CAP_SYS_NICE or a matching RLIMIT_NICE, so an ordinary user is usually refused.
//
// Call it on the main thread before any other thread starts: on Linux the nice value belongs
// to the calling thread, and threads started later inherit it.

#include <functional>

namespace km::platform {

// Sets the nice value -1. Throws SystemError with the system's code and message on refusal.
void raise_priority_above_normal();

// Tests replace the system call: the function receives the nice value and returns 0 or an
// errno value. An empty function restores setpriority(2).
using NiceSetter = std::function<int(int nice)>;
void set_nice_setter_for_testing(NiceSetter setter);

} // namespace km::platform
