#pragma once

// Waiting for a condition in the test's own process while its event loop runs (queued
// signals, timers, replies), with a deadline scaled by KM_TEST_TIME_SCALE.

#include "tests/support/test_time.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QThread>

#include <functional>

namespace km::test {

// Runs the event loop until `done` holds or `timeout_ms` (scaled) has passed; returns done().
inline bool wait_until(const std::function<bool()> &done, int timeout_ms = 10000)
{
    QDeadlineTimer deadline(scaled_ms(timeout_ms));
    while (!done()) {
        if (deadline.hasExpired()) {
            return false;
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(1);
    }
    return true;
}

} // namespace km::test
