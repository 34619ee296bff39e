#!/usr/bin/env bash
# Builds and runs every benchmark (not part of the tests) and closes with the figures against
# their targets. Needs Xvfb and xdotool for the real program's figures; port 5556 must be free.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh >/dev/null
BIN=build/bench
OUT=$(mktemp -d)
trap 'kill_all; rm -rf "$OUT"' EXIT
PIDS=()
kill_all() { for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null || true; }

# Google Benchmark's table only (the program's log echo goes to the void); the figures also
# go to a JSON file for the closing note.
run_bench() {
  local name=$1 title=$2
  shift 2
  echo
  echo "== $title"
  "$BIN/$name" --benchmark_out="$OUT/$name.json" --benchmark_out_format=json "$@" 2>/dev/null |
    grep -E '^(-{10}|Benchmark|BM_)' || true
}

run_bench bench_labels "Label layout per label (recording canvas, 58x40 mm at 203 dpi; iterations column = runs)"
run_bench bench_printing "Print job to its PNG pages on the virtual printer, printer kept open (Arg = copies; iterations = jobs)"
run_bench bench_http "POST /print over loopback, in-process client threads, one connection per request (Arg = clients; each iteration = 4000 requests)"
run_bench bench_cups "Printing on a private CUPS server to the document in the IPP Everywhere printer's spool: the spooler alone (reference) and the real kmzd from the browser's post (iterations = labels)"
run_bench bench_kmzd "The real kmzd under Xvfb: start-up to window mapped, idle RSS after 4 s, reply of POST /print to page written (iterations = runs)"

# POST /print on the real program with the separate load generator. The numbers are below the
# start number, so the program takes, logs and shows each one but prints nothing.
echo
echo "== POST /print on the real kmzd, load from the separate process km_load (one connection per request)"
exec 3>"$OUT/display"
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp >/dev/null 2>&1 &
PIDS+=($!)
exec 3>&-
for _ in $(seq 100); do [ -s "$OUT/display" ] && break; sleep 0.1; done
export DISPLAY=":$(cat "$OUT/display")"
mkdir -p "$OUT/data/Kemri_ZUD" "$OUT/run"
cat >"$OUT/data/Kemri_ZUD/settings.ini" <<INI
[General]
app_version=3.5.0
printer=Virtual Label Printer
label_size=58x40
start_print_number=9999
INI
log() { cat "$OUT"/data/Kemri_ZUD/log_*.log 2>/dev/null || true; }
PROGRAMDATA="$OUT/data" XDG_RUNTIME_DIR="$OUT/run" QT_QPA_PLATFORM=xcb LC_ALL=C.UTF-8 \
  build/app/kmzd >/dev/null 2>&1 &
KMZD=$!
PIDS+=($KMZD)
for _ in $(seq 200); do log | grep -q 'Горячие клавиши зарегистрированы' && break; sleep 0.1; done
xdotool key F4
for _ in $(seq 200); do log | grep -q -- '--- СТАРТ ПРОСЛУШКИ' && break; sleep 0.1; done
printf '%-8s %-8s %-10s %-9s %-9s %-9s %s\n' requests clients rps p50_us p99_us max_us failed |
  tee "$OUT/km_load.txt"
for clients in 1 4 8; do
  "$BIN/km_load" 5556 20000 "$clients" 0- | tee -a "$OUT/km_load.txt" || true
done
echo "resident memory of kmzd after the load: $(awk '/VmRSS/ {printf "%.1f MB", $2/1024}' /proc/$KMZD/status)"

python3 - "$OUT" <<'PY'
import json, os, sys
out = sys.argv[1]
def bench(name):
    path = os.path.join(out, name + ".json")
    if not os.path.exists(path):
        return {}
    runs = json.load(open(path))["benchmarks"]
    return {r["name"]: r for r in runs if r.get("run_type") != "aggregate"}
def ms(r):
    scale = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}[r["time_unit"]]
    return r["real_time"] * scale
rows = []
labels = bench("bench_labels")
for name, r in labels.items():
    rows.append((f"label layout, {name[3:]}", f"{ms(r):.4f} ms/label", "< 0.2 ms", ms(r) < 0.2, r["iterations"]))
printing = bench("bench_printing")
for name, r in printing.items():
    copies = name.split("/")[1].split("/")[0] if "/" in name else "?"
    if copies == "1":
        rows.append(("print job to PNG, 1 label", f"{ms(r):.2f} ms", "< 5 ms", ms(r) < 5, r["iterations"]))
    else:
        rows.append((f"print job to PNG, {copies} labels", f"{ms(r):.2f} ms", "-", None, r["iterations"]))
http = bench("bench_http")
for name, r in http.items():
    rps = r.get("items_per_second", 0)
    p99 = r.get("p99_us", 0) / 1000
    clients = name.split("/")[1]
    rows.append((f"POST /print in-process, {clients} clients", f"{rps:.0f} rps, p99 {p99:.2f} ms",
                 ">= 10000 rps, p99 < 2 ms", rps >= 10000 and p99 < 2, r["iterations"] * 4000))
path = os.path.join(out, "km_load.txt")
if os.path.exists(path):
    for line in open(path).read().split("\n")[1:]:
        f = line.split()
        if len(f) == 7:
            rps, p99 = float(f[2]), float(f[4]) / 1000
            rows.append((f"POST /print on kmzd (km_load), {f[1]} clients", f"{rps:.0f} rps, p99 {p99:.2f} ms",
                         ">= 10000 rps, p99 < 2 ms", rps >= 10000 and p99 < 2 and f[6] == "0", int(f[0])))
kmzd = bench("bench_kmzd")
for name, r in kmzd.items():
    if name.startswith("BM_StartupToWindowShown"):
        rows.append(("start-up to window shown", f"{ms(r):.0f} ms", "< 300 ms", ms(r) < 300, r["iterations"]))
    elif name.startswith("BM_IdleResidentMemory"):
        rows.append(("idle resident memory", f"{r['rss_MB']:.1f} MB", "< 60 MB", r["rss_MB"] < 60, r["iterations"]))
    elif name.startswith("BM_PostReplyToPageWritten"):
        rows.append(("POST reply to page written", f"p50 {r['p50_ms']:.1f} ms, p95 {r['p95_ms']:.1f} ms",
                     "p95 < 20 ms", r["p95_ms"] < 20, r["iterations"]))
cups = bench("bench_cups")
ref = next((r for n, r in cups.items() if n.startswith("BM_SpoolerSubmitToSpool")), None)
post = next((r for n, r in cups.items() if n.startswith("BM_PostToCupsSpool")), None)
if ref:
    rows.append(("CUPS: spooler alone to printer's spool", f"p50 {ref['p50_ms']:.1f} ms, p95 {ref['p95_ms']:.1f} ms, submit {ref['submit_p50_ms']:.1f} ms",
                 "-", None, ref["iterations"]))
if post:
    ratio = f", {post['p50_ms'] / ref['p50_ms']:.2f}x the spooler alone" if ref else ""
    rows.append(("CUPS: browser post to printer's spool", f"p50 {post['p50_ms']:.1f} ms, p95 {post['p95_ms']:.1f} ms{ratio}",
                 "-", None, post["iterations"]))
print("\n== Figures against their targets")
print(f"{'measure':42} {'measured':30} {'target':26} {'met':5} runs")
for what, value, target, met, runs in rows:
    flag = "-" if met is None else ("yes" if met else "NO")
    print(f"{what:42} {value:30} {target:26} {flag:5} {runs}")
PY
