/*
 * Computes the deadline factor once per process, so a later change to the environment variable
 * goes unnoticed.
 */
#include "tests/support/test_time.h"

#include <QString>
#include <QtGlobal>

#include <algorithm>
#include <climits>

namespace km::test {

double time_scale()
{
    static const double scale = [] {
        bool ok = false;
        const double value = qEnvironmentVariable("KM_TEST_TIME_SCALE").toDouble(&ok);
        return ok && value > 0 ? value : 1.0;
    }();
    return scale;
}

int scaled_ms(int ms)
{
    const double scaled = static_cast<double>(ms) * time_scale();
    // The clamp comes before the cast, since converting an out-of-range double to int is
    // undefined.
    return static_cast<int>(std::clamp(scaled, 1.0, static_cast<double>(INT_MAX / 2)));
}

} // namespace km::test
