#pragma once

// What a test needs from the machine (Xvfb, xdotool, the browser's port). Without it the test
// is skipped, and CTest counts it as skipped; under CI (CI=true) it fails instead: the set-up
// installs everything the X11, end-to-end and robustness tests need, so there a missing tool
// means something is broken, and a green run must not hide tests that did not run.

#include "tests/support/virtual_display.h"

#include <QStandardPaths>
#include <QString>

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace km::test {

// True when CI is "true" or "1".
bool under_ci();

} // namespace km::test

// Skips the running test with `reason`, or fails it under CI. Returns from the function.
#define KM_SKIP_OR_FAIL_UNDER_CI(reason)                                                           \
    do {                                                                                           \
        const std::string km_reason_ = (reason);                                                   \
        if (::km::test::under_ci()) {                                                              \
            GTEST_FAIL() << "not skipped under CI=true: " << km_reason_;                           \
        }                                                                                          \
        GTEST_SKIP() << km_reason_;                                                                \
    } while (false)

// Skips (fails under CI) when `program` is not on the PATH.
#define KM_REQUIRE_PROGRAM(program)                                                                \
    do {                                                                                           \
        if (QStandardPaths::findExecutable(QStringLiteral(program)).isEmpty()) {                   \
            KM_SKIP_OR_FAIL_UNDER_CI(std::string(program) + " is not installed");                  \
        }                                                                                          \
    } while (false)

// Starts a virtual display of width x height into `target` (a unique_ptr). Without Xvfb the
// test is skipped (failed under CI); a display that does not come up fails it with the reason
// of each attempt.
#define KM_START_DISPLAY(target, width, height)                                                    \
    do {                                                                                           \
        KM_REQUIRE_PROGRAM("Xvfb");                                                                \
        QString km_failure_;                                                                       \
        (target) = ::km::test::VirtualDisplay::start((width), (height), &km_failure_);             \
        if (!(target)) {                                                                           \
            GTEST_FAIL() << km_failure_.toStdString();                                             \
        }                                                                                          \
    } while (false)
