#!/usr/bin/env bash
# Runs the whole CTest suite of ./build N times (default 10) with -j$(nproc) while stress-ng
# keeps every core of the machine busy, and prints how many runs passed. Exits non-zero when
# any run failed. The suite's end-to-end tests serve the browser's port 5556; run this inside a
# private network namespace on a shared machine:
#   unshare -n bash -c 'ip link set lo up; bash scripts/test_under_load.sh 10'
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-10}
case "$runs" in
  '' | *[!0-9]* | 0) echo "usage: $0 [runs, a positive number]" >&2; exit 2 ;;
esac
bash scripts/setup.sh
jobs=$(nproc)
logs=build/test_under_load
mkdir -p "$logs"

# One CPU hog per core, for at most the suite's runs (a bound in case this script is killed).
stress-ng --cpu "$jobs" --cpu-method matrixprod --timeout "$((runs * 15))m" --quiet &
stress=$!
trap 'kill "$stress" 2>/dev/null || true; wait "$stress" 2>/dev/null || true' EXIT

passed=0
for i in $(seq 1 "$runs"); do
  start=$(date +%s)
  if (cd build && ctest -j"$jobs" --timeout 600 --output-on-failure) >"$logs/run_$i.log" 2>&1; then
    passed=$((passed + 1))
    verdict=passed
  else
    verdict=FAILED
  fi
  summary=$(grep -E 'tests passed|tests failed' "$logs/run_$i.log" | tail -1 || true)
  echo "run $i/$runs: $verdict in $(($(date +%s) - start)) s: $summary"
  if [ "$verdict" = FAILED ]; then
    grep -E '^\s+[0-9]+ - .*\((Failed|Timeout|SEGFAULT|Subprocess aborted|Not Run)' \
      "$logs/run_$i.log" || true
    echo "  (log: $logs/run_$i.log)"
  fi
done
echo "load: stress-ng --cpu $jobs; load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "$passed of $runs runs passed"
[ "$passed" -eq "$runs" ]
