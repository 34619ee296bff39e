#pragma once

// The clock of the hotkeys' debounce and cool-down: monotonic seconds, so that a change of the
// wall clock neither blocks nor releases a hotkey. Replaceable for tests.

#include <functional>

namespace km {

using SecondsClock = std::function<double()>;

// Seconds of the system's steady clock (arbitrary origin).
double monotonic_seconds();

} // namespace km
