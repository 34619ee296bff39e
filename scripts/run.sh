#!/usr/bin/env bash
# Installs what is missing, builds and starts kmzd. Without a display it starts a virtual one
# (Xvfb) so the program can run on a headless machine.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
if [ -z "${DISPLAY:-}" ]; then
  exec xvfb-run -a -s "-screen 0 1280x800x24" ./build/app/kmzd "$@"
fi
exec ./build/app/kmzd "$@"
