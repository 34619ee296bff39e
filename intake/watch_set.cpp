#include "intake/watch_set.h"

#include <algorithm>

namespace km {

WatchSet::WatchSet()
    : watches_(SLOTS)
{
}

void WatchSet::wait(int timeout_ms)
{
    platform::wait_any(watches_.data(), int(watches_.size()), timeout_ms);
}

bool WatchSet::poll()
{
    wait(0);
    return std::any_of(watches_.begin(), watches_.end(),
                       [](const platform::Watch &w) { return w.readable; });
}

} // namespace km
