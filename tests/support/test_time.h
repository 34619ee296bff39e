#pragma once

// Deadlines of the tests. Every wait for an event (a log line, a file, a window, a port) has a
// generous deadline that KM_TEST_TIME_SCALE multiplies, so that a slow or busy machine can be
// given more time without touching a test; a wait ends as soon as its event comes.

namespace km::test {

// KM_TEST_TIME_SCALE when it is a positive number, else 1.
double time_scale();

// `ms` multiplied by time_scale(), at least 1.
int scaled_ms(int ms);

} // namespace km::test
