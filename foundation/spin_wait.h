#pragma once

// A short busy wait, for hand-overs between threads that under load come within
// microseconds: looking again for a moment is cheaper than a sleep and a wake-up. Past the
// limit the caller sleeps its own way.

#include <chrono>

namespace km {

// Calls `done` until it answers true or `limit` has passed; true when it did.
template<typename Done> bool spin_until(std::chrono::microseconds limit, Done &&done)
{
    const auto start = std::chrono::steady_clock::now();
    while (!done()) {
        if (std::chrono::steady_clock::now() - start > limit) {
            return false;
        }
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
    }
    return true;
}

} // namespace km
