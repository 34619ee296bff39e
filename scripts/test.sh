#!/usr/bin/env bash
# Installs what is missing, builds and runs every test through CTest (the fuzzers included,
# each for a bounded time), then builds the sanitized tree and runs the whole suite once more
# under AddressSanitizer and UndefinedBehaviorSanitizer. End-to-end tests start their own
# virtual display.
set -euo pipefail
cd "$(dirname "$0")/.."
# No test reaches the maker's server: a closed local port stands for it unless a test
# starts its own fixture.
export KEMRI_SERVER_BASE=https://127.0.0.1:1
bash scripts/setup.sh
(cd build && ctest --output-on-failure -j"$(nproc)" --timeout 600)
bash scripts/test_sanitized.sh
