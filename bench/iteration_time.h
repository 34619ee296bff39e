#pragma once

// One manually timed benchmark iteration: the time since `timer` started is the iteration's
// time and is kept, in milliseconds, for the percentiles.

#include <QElapsedTimer>

#include <benchmark/benchmark.h>

#include <vector>

namespace km::bench {

inline void
record_iteration(benchmark::State &state, std::vector<double> &times_ms, const QElapsedTimer &timer)
{
    const double seconds = static_cast<double>(timer.nsecsElapsed()) / 1e9;
    times_ms.push_back(seconds * 1000);
    state.SetIterationTime(seconds);
}

} // namespace km::bench
