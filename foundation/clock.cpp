/*
 * Gives the wall clock, which set_clock can replace, and a steady clock that no override touches.
 * The wall-clock functions copy the override under the mutex and call it after unlocking, so an
 * override may itself use this clock. The steady functions share no state.
 */
#include "foundation/clock.h"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <limits>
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

LocalStamp local_stamp_now()
{
    ClockFunc clock;
    {
        std::lock_guard<std::mutex> lock(clock_mutex);
        clock = clock_override;
    }
    if (clock) {
        const QDateTime now = clock();
        return {now.date(), now.time().msecsSinceStartOfDay()};
    }
    timespec now = {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    // Plain division rounds toward zero; before 1970, second -1 must fall in minute -1, not 0.
    const auto floor_div = [](qint64 value, qint64 divisor) {
        return value / divisor - (value % divisor < 0 ? 1 : 0);
    };
    const qint64 seconds = now.tv_sec;
    const qint64 minute = floor_div(seconds, 60);
    // The starting value matches no real minute, so a thread's first call asks for the offset.
    thread_local qint64 offset_minute = std::numeric_limits<qint64>::min();
    thread_local int offset_s = 0;
    if (minute != offset_minute) {
        offset_s = QDateTime::fromSecsSinceEpoch(minute * 60).offsetFromUtc();
        offset_minute = minute;
    }
    // With second 90000 and an offset of 10800, local is 100800: day 1 and 14400 s, which is 04:00
    // on 1970-01-02.
    const qint64 local = seconds + offset_s;
    const qint64 day = floor_div(local, 86400);
    // Julian day 2440588 is 1970-01-01.
    return {QDate::fromJulianDay(day + 2440588),
            int(local - day * 86400) * 1000 + int(now.tv_nsec / 1000000)};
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

qint64 steady_ms()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

int wait_ms_until(qint64 deadline_ms)
{
    // At 1200 a deadline of 1500 gives 301 and one of 1000 gives 0. A deadline over a minute away
    // wakes the caller early, so it must check the time again.
    return deadline_ms < 0 ? -1 : int(std::clamp<qint64>(deadline_ms - steady_ms() + 1, 0, 60000));
}

double steady_seconds()
{
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

} // namespace km
