#pragma once

// Manually timed benchmark iterations: the time since `timer` started is the iteration's time
// and is kept, in milliseconds, for the percentiles.

#include <QElapsedTimer>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <vector>

namespace km::bench {

inline void
record_iteration(benchmark::State &state, std::vector<double> &times_ms, const QElapsedTimer &timer)
{
    const double seconds = static_cast<double>(timer.nsecsElapsed()) / 1e9;
    times_ms.push_back(seconds * 1000);
    state.SetIterationTime(seconds);
}

// The middle value (the upper of the two middle ones for an even count); 0 for none.
inline double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

// The 50th and 95th percentile of the iterations kept, as the counters p50_ms and p95_ms.
inline void record_percentiles(benchmark::State &state, std::vector<double> times_ms)
{
    if (!times_ms.empty()) {
        std::sort(times_ms.begin(), times_ms.end());
        state.counters["p50_ms"] = times_ms[times_ms.size() / 2];
        state.counters["p95_ms"] =
            times_ms[(times_ms.size() * 95) / 100 - (times_ms.size() >= 20 ? 1 : 0)];
    }
}

} // namespace km::bench
