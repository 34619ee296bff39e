#!/usr/bin/env bash
# Writes app/kmzd.order: the functions of kmzd that run from its start to listening and idle,
# which the link puts side by side at the front of the code. The kernel maps an executable's
# code in blocks around each page touched, so code that runs at start scattered among code that
# does not (dialogs, updates, reports) keeps nearly all of it resident; side by side it keeps a
# few blocks. A function missing from the list (new since the list was written) is only placed
# among the rest, so a stale list costs memory, never correctness. The link follows the list
# only in a build configured with -DKM_ORDER_FUNCTIONS=ON (app/CMakeLists.txt). Run again after
# a change that moves start-up work, on a build in ./build: bash scripts/order_functions.sh
# Needs valgrind, Xvfb and xdotool.
set -euo pipefail
cd "$(dirname "$0")/.."
for tool in valgrind Xvfb xdotool nm; do
  command -v "$tool" >/dev/null || { echo "$tool is needed" >&2; exit 1; }
done
KMZD=build/app/kmzd
[ -x "$KMZD" ] || { echo "build the program first: bash scripts/setup.sh" >&2; exit 1; }

WORK=$(mktemp -d)
PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

source scripts/private_display.sh
start_private_display "$WORK" 1280x800x24
PIDS+=("$XVFB_PID")

mkdir -p "$WORK/data/Kemri_ZUD" "$WORK/run"
chmod 700 "$WORK/run"
cat >"$WORK/data/Kemri_ZUD/settings.ini" <<INI
[General]
app_version=3.5.0
printer=Virtual Label Printer
label_size=58x40
INI
PROGRAMDATA="$WORK/data" XDG_RUNTIME_DIR="$WORK/run" QT_QPA_PLATFORM=xcb LC_ALL=C.UTF-8 \
  KEMRI_SERVER_BASE=https://127.0.0.1:1 \
  valgrind --tool=callgrind --demangle=no --compress-strings=no --compress-pos=no \
  --callgrind-out-file="$WORK/callgrind.out" "$KMZD" >/dev/null 2>"$WORK/valgrind.err" &
PROGRAM=$!
PIDS+=($PROGRAM)
wait_log() {
  for _ in $(seq 1200); do
    grep -qs "$1" "$WORK"/data/Kemri_ZUD/log_*.log && return 0
    kill -0 "$PROGRAM" 2>/dev/null || break
    sleep 0.1
  done
  echo "kmzd did not log \"$1\":" >&2
  tail -20 "$WORK/valgrind.err" >&2
  exit 1
}
wait_log 'Горячие клавиши зарегистрированы'
xdotool key F4
wait_log 'WEB_SERVER: Сервер запущен'
# The idle stretch: the first timers and the update check's answer.
sleep 8
kill -TERM "$PROGRAM"
wait "$PROGRAM" || true

# Every function of the executable itself that ran, once, by its linkage name.
awk '
  /^ob=/ { own = ($0 ~ /\/app\/kmzd$/) }
  /^fn=/ && own { name = substr($0, 4); sub(/'"'"'[0-9]+$/, "", name); print name }
' "$WORK/callgrind.out" | grep -v -e '^0x' -e '^(below main)$' | LC_ALL=C sort -u >"$WORK/ran"
# Only names the executable defines (callgrind also names a few of the loader's stubs).
nm --defined-only "$KMZD" | awk '{print $3}' | LC_ALL=C sort -u >"$WORK/defined"
LC_ALL=C comm -12 "$WORK/ran" "$WORK/defined" >"$WORK/hot"
# Then the error paths GCC split off those functions (their ".cold" parts): a failure at the
# start (no network, say) runs a few of them, which then lie beside the rest.
sed 's/$/.cold/' "$WORK/hot" | LC_ALL=C comm -12 - "$WORK/defined" | LC_ALL=C comm -23 - "$WORK/hot" >"$WORK/cold"
cat "$WORK/hot" "$WORK/cold" >app/kmzd.order
echo "app/kmzd.order: $(wc -l <app/kmzd.order) functions"
