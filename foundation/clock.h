#pragma once

// The local wall clock, replaceable so that tests can set the date and time that rules
// depend on (log file names, time stamps, reminders). Thread-safe.

#include <QDateTime>

#include <functional>

namespace km {

using ClockFunc = std::function<QDateTime()>;

// The current local date and time (the override's answer when one is set).
QDateTime local_now();

// The current local date and time of day, as local_now() gives them, for stamps made often
// (log lines). Without an override the zone's offset from UTC is asked for once a minute
// per thread instead of at each call: a change of the zone is seen within a minute, and
// offsets change only on whole minutes.
struct LocalStamp
{
    QDate date;
    int ms_of_day = 0;
};
LocalStamp local_stamp_now();

// The same instant in UTC. Without an override it asks for no time zone (no look at the
// system's zone file), so that a reply's Date header costs nothing.
QDateTime utc_now();

// Replaces the clock; an empty function restores the system clock.
void set_clock(ClockFunc clock);

// Seconds of the system's steady clock (arbitrary origin), for intervals that a change of the
// wall clock must not disturb.
double steady_seconds();
// The same clock in whole milliseconds, for deadlines.
qint64 steady_ms();
// The time to wait for a steady_ms() deadline, for poll(): none (-1) for a deadline below
// zero, else until a millisecond past it (so it has passed on waking), at most a minute.
int wait_ms_until(qint64 deadline_ms);

} // namespace km
