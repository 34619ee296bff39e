#!/usr/bin/env bash
# Builds a second tree (build-asan) with AddressSanitizer and UndefinedBehaviorSanitizer and
# runs the whole test suite there. The fuzzers are left out of this tree: they carry their own
# AddressSanitizer build. Called once by scripts/test.sh after the normal run.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=build-asan KM_CMAKE_ARGS="-DKM_SANITIZE=ON -DKM_FUZZ=OFF" bash scripts/setup.sh

# Any report fails the test; leaks are checked, with the few that belong to the system's own
# libraries (not this project) listed in the suppression file.
export ASAN_OPTIONS="halt_on_error=1:abort_on_error=1:detect_leaks=1:detect_stack_use_after_return=1:check_initialization_order=1"
# The soak is cut down here: the sanitized program prints several times slower.
export KM_SOAK_NUMBERS=${KM_SOAK_NUMBERS:-3000}
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
export LSAN_OPTIONS="suppressions=$PWD/tests/sanitize/lsan.supp:print_suppressions=0"
cd build-asan
ctest --output-on-failure -j"$(nproc)" --timeout 900
