#!/usr/bin/env bash
# Saves a window in each theme, and a counting alert, as PNG files under a virtual display:
#   scripts/theme_screenshots.sh [output folder]   (default: build/theme_screenshots)
set -euo pipefail
cd "$(dirname "$0")/.."
out=${1:-build/theme_screenshots}
cmake --build build --target theme_snapshot >/dev/null
QT_QPA_PLATFORM=xcb xvfb-run -a -s "-screen 0 1024x768x24" build/tests/foundation/theme_snapshot "$out"
ls "$out"
