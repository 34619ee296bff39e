#include "foundation/clock.h"

#include <chrono>

#include <mutex>

namespace km {

namespace {
std::mutex clock_mutex;
ClockFunc clock_override;
} // namespace

QDateTime local_now()
{
    ClockFunc clock;
    {
        std::lock_guard<std::mutex> lock(clock_mutex);
        clock = clock_override;
    }
    return clock ? clock() : QDateTime::currentDateTime();
}

QDateTime utc_now()
{
    ClockFunc clock;
    {
        std::lock_guard<std::mutex> lock(clock_mutex);
        clock = clock_override;
    }
    return clock ? clock().toUTC() : QDateTime::currentDateTimeUtc();
}

void set_clock(ClockFunc clock)
{
    std::lock_guard<std::mutex> lock(clock_mutex);
    clock_override = std::move(clock);
}

double steady_seconds()
{
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

} // namespace km
