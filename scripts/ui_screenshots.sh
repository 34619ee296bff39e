#!/usr/bin/env bash
# Screenshots of the real program under a private virtual display, as a person sees it: the
# main window, the manual page and the first two tabs of the settings dialog, in the dark and
# the light theme (after a build; default folder build/ui_screenshots):
#   scripts/ui_screenshots.sh [output folder]
set -euo pipefail
cd "$(dirname "$0")/.."
out=$(realpath -m "${1:-build/ui_screenshots}")
mkdir -p "$out"
cmake --build build --target kmzd >/dev/null
work=$(mktemp -d)
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; rm -rf "$work"; }
trap cleanup EXIT

source scripts/private_display.sh
start_private_display "$work" 1280x900x24
pids+=("$XVFB_PID")

wait_window() { # name
  for _ in $(seq 150); do
    xdotool search --onlyvisible --name "$1" 2>/dev/null | head -1 && return 0
    sleep 0.2
  done
  echo "window '$1' did not appear" >&2
  return 1
}
shot() { sleep 0.5; import -window root "$out/$1.png"; echo "$out/$1.png"; }

for theme in dark light; do
  name=$([ "$theme" = dark ] && echo "Темная" || echo "Светлая")
  data="$work/$theme/data"
  mkdir -p "$data/Kemri_ZUD" "$work/$theme/run"
  chmod 700 "$work/$theme/run"
  printf '[General]\napp_version=3.5.0\nprinter=Virtual Label Printer\nlabel_size=58x40\ncurrent_theme=%s\n' \
    "$name" >"$data/Kemri_ZUD/settings.ini"
  PROGRAMDATA="$data" XDG_RUNTIME_DIR="$work/$theme/run" QT_QPA_PLATFORM=xcb LC_ALL=C.UTF-8 \
    build/app/kmzd >/dev/null 2>&1 &
  kmzd=$!
  pids+=($kmzd)
  win=$(wait_window "Kemri")
  eval "$(xdotool getwindowgeometry --shell "$win")"
  shot "${theme}_main"
  # The mode buttons stand at the top, "Ручная печать" on the right; "Настройки" bottom right.
  xdotool mousemove --window "$win" $((WIDTH * 3 / 4)) 28 click 1
  shot "${theme}_manual"
  xdotool mousemove --window "$win" $((WIDTH - 25)) $((HEIGHT - 20)) click 1
  dialog=$(wait_window '^Настройки$')
  xdotool windowfocus --sync "$dialog"
  shot "${theme}_settings_tab1"
  xdotool key ctrl+Tab
  shot "${theme}_settings_tab2"
  xdotool key Escape
  kill "$kmzd"
  wait "$kmzd" 2>/dev/null || true
done
