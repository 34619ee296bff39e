#!/usr/bin/env bash
# Builds and runs every benchmark (not part of the tests) and closes with the figures against
# their targets. Needs Xvfb and xdotool for the real program's figures; port 5556 must be free.
set -euo pipefail
cd "$(dirname "$0")/.."
# The benchmarks never reach the maker's server: a closed local port stands for it.
export KEMRI_SERVER_BASE=https://127.0.0.1:1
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
run_bench bench_banner "Banner widget per resize, 1200x300 PNG in 600x200: big-or-strip choice from the header, one still-picture draw (iterations = runs)"
run_bench bench_http "POST /print over loopback, in-process client threads, one connection per request (Arg = clients; each iteration = 4000 requests; server_cpu_us and server_waits: the serving thread's processor time and sleeps per request; five repetitions each, the medians count)" \
  --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
run_bench bench_marketplace "Marketplace utilities: PBKDF2 at 100,000 iterations (Qt's QPasswordDigestor as the reference), image downloader run (in-memory host)"
run_bench bench_cups "Printing on a private CUPS server to the document in the IPP Everywhere printer's spool: the spooler alone (reference) and the real kmzd from the browser's post (iterations = labels)"
run_bench bench_kmzd "The real kmzd under Xvfb: start-up to window mapped, idle RSS after 4 s, reply of POST /print to page written (iterations = runs)"

# The real program with the separate load generator km_load, and the bare reference server
# km_bare_server under the same load in the same run. BENCH_SECONDS (default 60) is the length
# of the idle stretch and of each stretch at the maximum rate.
LOAD_S=${BENCH_SECONDS:-60}
source scripts/private_display.sh
start_private_display "$OUT" 1280x800x24
PIDS+=("$XVFB_PID")
"$BIN/km_bare_server" 5557 &
PIDS+=($!)
FIG="$OUT/figures.txt"
: >"$FIG"
rss() { awk '/VmRSS/ {printf "%.1f", $2/1024}' "/proc/$1/status"; }
# Every time one of the program's threads was switched out (it slept or was preempted).
switches() { cat /proc/"$1"/task/*/status 2>/dev/null | awk '/ctxt_switches/ {s += $2} END {print s}'; }
# Processor time in nanoseconds that the program's threads named $2 have had.
thread_cpu() {
  for t in /proc/"$1"/task/*; do
    if [ "$(cat "$t/comm" 2>/dev/null)" = "$2" ]; then cut -d' ' -f1 "$t/schedstat"; fi
  done | awk '{s += $1} END {printf "%.0f", s}'
}
logs() { cat "$DATA"/Kemri_ZUD/log_*.log 2>/dev/null || true; }
# Starts kmzd on a fresh data folder with the given start number and starts listening.
start_kmzd() {
  DATA="$OUT/data_$1"
  mkdir -p "$DATA/Kemri_ZUD" "$OUT/run_$1"
  cat >"$DATA/Kemri_ZUD/settings.ini" <<INI
[General]
app_version=3.5.0
printer=Virtual Label Printer
label_size=58x40
start_print_number=$1
INI
  PROGRAMDATA="$DATA" XDG_RUNTIME_DIR="$OUT/run_$1" QT_QPA_PLATFORM=xcb LC_ALL=C.UTF-8 \
    KEMRI_SERVER_BASE=https://127.0.0.1:1 build/app/kmzd >/dev/null 2>"$OUT/kmzd_$1.err" &
  KMZD=$!
  PIDS+=($KMZD)
  for _ in $(seq 200); do logs | grep -q 'Горячие клавиши зарегистрированы' && break; sleep 0.1; done
  xdotool key F4
  for _ in $(seq 200); do logs | grep -q 'WEB_SERVER: Сервер запущен' && break; sleep 0.1; done
  sleep 2
  if ! kill -0 "$KMZD" 2>/dev/null; then
    echo "kmzd did not start:"
    cat "$OUT/kmzd_$1.err"
    exit 1
  fi
}
stop_kmzd() { kill "$KMZD"; wait "$KMZD" 2>/dev/null || true; }
echo
echo "== POST /print on the real kmzd and on the bare reference server, load from km_load (one connection per request; numbers below the start number: taken, logged, shown, not printed)"
start_kmzd 9999
IDLE_RSS=$(rss "$KMZD")
before=$(switches "$KMZD")
sleep "$LOAD_S"
after=$(switches "$KMZD")
echo "idle_wakeups_per_s $(awk -v a="$before" -v b="$after" -v s="$LOAD_S" 'BEGIN {printf "%.2f", (b - a) / s}')" >>"$FIG"
echo "idle_rss_skip $IDLE_RSS" >>"$FIG"
printf '%-8s %-8s %-8s %-10s %-9s %-9s %-9s %s\n' server requests clients rps p50_us p99_us max_us failed
for clients in 1 4 8; do
  intake_before=$(thread_cpu "$KMZD" WebServerThread)
  window_before=$(thread_cpu "$KMZD" kmzd)
  k=$("$BIN/km_load" 5556 20000 "$clients" 0- || true)
  intake_us=$(awk -v a="$intake_before" -v b="$(thread_cpu "$KMZD" WebServerThread)" 'BEGIN {printf "%.1f", (b - a) / 1000 / 20000}')
  window_us=$(awk -v a="$window_before" -v b="$(thread_cpu "$KMZD" kmzd)" 'BEGIN {printf "%.1f", (b - a) / 1000 / 20000}')
  b=$("$BIN/km_load" 5557 20000 "$clients" 0- || true)
  echo "kmzd     $k"
  echo "bare     $b"
  echo "         processor time per request: intake thread $intake_us us, window thread $window_us us"
  echo "load $clients $k | $b" >>"$FIG"
  echo "load_cpu_$clients $intake_us $window_us" >>"$FIG"
done
echo "at the maximum rate for $LOAD_S s, skipped numbers:"
logs_before=$(logs | grep -c 'ПРОПУЩЕН' || true)
r=$("$BIN/km_load" 5556 100000000 8 1- "$LOAD_S" || true)
echo "kmzd     $r"
echo "rss_after_skip $(rss "$KMZD")" >>"$FIG"
made=$(echo "$r" | awk '{print $1 - $7}')
sleep 1
echo "skip_handled $made $(logs | grep -c "ПРОПУЩЕН (меньше стартового" | awk -v b="$logs_before" '{print $1 - b}') $(logs | grep "ПРОПУЩЕН" | grep -o "номер '1-[0-9]*'" | sort | uniq -d | wc -l)" >>"$FIG"
stop_kmzd

echo
echo "== The real kmzd at the maximum rate for $LOAD_S s with numbers that print (virtual printer)"
start_kmzd 1
IDLE_RSS=$(rss "$KMZD")
echo "idle_rss_print $IDLE_RSS" >>"$FIG"
r=$("$BIN/km_load" 5556 100000000 8 "" "$LOAD_S" || true)
ended=$(date +%s.%N)
echo "kmzd     $r"
echo "rss_after_print $(rss "$KMZD")" >>"$FIG"
made=$(echo "$r" | awk '{print $1 - $7}')
printed() { find "$DATA/Kemri_ZUD/printed" -name '*.json' 2>/dev/null | wc -l; }
for _ in $(seq 600); do [ "$(printed)" -ge "$made" ] && break; sleep 0.1; done
drained=$(date +%s.%N)
echo "print_backlog_s $(awk -v a="$ended" -v b="$drained" 'BEGIN {printf "%.2f", b - a}')" >>"$FIG"
queued=$(logs | grep -c "' отправлен в очередь на печать." || true)
dups=$(logs | grep "' отправлен в очередь на печать." | sed "s/.*номер '\([^']*\)'.*/\1/" | sort | uniq -d | wc -l)
echo "print_handled $made $queued $dups $(printed)" >>"$FIG"
echo "answered $made, handed to the print queue $queued (twice: $dups), printed $(printed)"
stop_kmzd

python3 - "$OUT" <<'PY'
import json, os, sys
out = sys.argv[1]
def bench(name):
    path = os.path.join(out, name + ".json")
    if not os.path.exists(path):
        return {}
    runs = json.load(open(path))["benchmarks"]
    plain = {r["name"]: r for r in runs if r.get("run_type") != "aggregate"}
    # Of repeated runs, the median of each, under the run's own name.
    medians = {r["run_name"]: r for r in runs if r.get("aggregate_name") == "median"}
    return medians or plain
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
banner = bench("bench_banner")
for name, r in banner.items():
    if name.startswith("BM_fits"):
        rows.append(("banner: fits (picture header)", f"{ms(r) * 1000:.1f} us", "< 0.1 ms", ms(r) < 0.1, r["iterations"]))
    elif name.startswith("BM_still_picture_draw"):
        rows.append(("banner: still-picture draw", f"{ms(r):.2f} ms", "< 5 ms", ms(r) < 5, r["iterations"]))
http = bench("bench_http")
for name, r in http.items():
    if not name.startswith("BM_PostPrint"):
        continue
    clients = name.split("/")[1]
    rps = r.get("items_per_second", 0)
    bare = http.get(name.replace("BM_PostPrint", "BM_BareReference"), {}).get("items_per_second", 0)
    p99 = r.get("p99_us", 0) / 1000
    ratio = rps / bare if bare else 0
    cpu = r.get("server_cpu_us", 0)
    bare_cpu = http.get(name.replace("BM_PostPrint", "BM_BareReference"), {}).get("server_cpu_us", 0)
    rows.append((f"POST /print in-process / bare, {clients} clients",
                 f"{ratio:.2f} ({rps:.0f} / {bare:.0f} rps), p99 {p99:.2f} ms, server CPU {cpu:.0f} / {bare_cpu:.0f} us per request",
                 ">= 0.8, p99 <= 1.5 ms", ratio >= 0.8 and p99 <= 1.5,
                 f"median of {r['repetitions']}" if "repetitions" in r else r["iterations"] * 4000))
fig = {}
loads = []
path = os.path.join(out, "figures.txt")
if os.path.exists(path):
    for line in open(path):
        f = line.split()
        if f and f[0] == "load":
            k, bare = line.split(" ", 2)[2].split("|")
            loads.append((f[1], k.split(), bare.split()))
        elif f:
            fig[f[0]] = f[1:]
for clients, k, bare in loads:
    if len(k) == 7 and len(bare) == 7:
        ratio = float(k[2]) / float(bare[2]) if float(bare[2]) else 0
        cpu = fig.get(f"load_cpu_{clients}", ["?", "?"])
        rows.append((f"kmzd (km_load) / bare, {clients} clients",
                     f"{ratio:.2f} ({float(k[2]):.0f} / {float(bare[2]):.0f} rps), p99 {float(k[4])/1000:.2f} ms, intake / window CPU {cpu[0]} / {cpu[1]} us per request",
                     ">= 0.6", ratio >= 0.6 and k[6] == "0", int(k[0])))
if "idle_wakeups_per_s" in fig:
    w = float(fig["idle_wakeups_per_s"][0])
    rows.append(("idle wake-ups while listening", f"{w:.2f} /s", "<= 1 /s", w <= 1, None))
for kind in ("skip", "print"):
    if f"idle_rss_{kind}" in fig and f"rss_after_{kind}" in fig:
        idle, after = float(fig[f"idle_rss_{kind}"][0]), float(fig[f"rss_after_{kind}"][0])
        rows.append((f"RSS after max rate, {'skipped' if kind == 'skip' else 'printed'} numbers",
                     f"{after:.1f} MB (idle {idle:.1f}, +{after - idle:.1f})", "<= idle + 15 MB",
                     after - idle <= 15, None))
if "skip_handled" in fig:
    made, logged, dups = map(int, fig["skip_handled"])
    rows.append(("skipped numbers answered / logged / doubled", f"{made} / {logged} / {dups}",
                 "all once", made == logged and dups == 0, made))
if "print_handled" in fig:
    made, queued, dups, printed = map(int, fig["print_handled"])
    rows.append(("printed numbers answered / queued / doubled / printed",
                 f"{made} / {queued} / {dups} / {printed}", "all once",
                 made == queued == printed and dups == 0, made))
if "print_backlog_s" in fig:
    lag = float(fig["print_backlog_s"][0])
    rows.append(("print backlog after the load ends", f"{lag:.2f} s", "< 1 s", lag < 1, None))
market = bench("bench_marketplace")
ref = market.get("BM_QtPasswordDigestor/min_time:1.000")
for name, r in market.items():
    base = name.split("/")[0]
    if base in ("BM_HashPassword", "BM_VerifyPassword"):
        ratio = f", {ms(r) / ms(ref):.2f} x Qt's" if ref else ""
        rows.append((f"{base[3:]} (100,000 iterations)", f"{ms(r):.1f} ms{ratio}", "< 50 ms", ms(r) < 50, r["iterations"]))
    elif base in ("BM_RunAllCached", "BM_RunRememberedHost"):
        what = "all five cached" if base == "BM_RunAllCached" else "remembered-host lookup"
        rows.append((f"image downloader run, {what}", f"{ms(r):.3f} ms", "< 1 ms", ms(r) < 1, r["iterations"]))
    elif base == "BM_RunRememberedHostFiveWritten":
        rows.append(("image downloader run, five pictures written", f"{ms(r):.3f} ms", "-", None, r["iterations"]))
kmzd = bench("bench_kmzd")
for name, r in kmzd.items():
    # Each with its first target and the later "no worse than then" one (the stricter counts).
    if name.startswith("BM_StartupToWindowShown"):
        rows.append(("start-up to window shown", f"{ms(r):.0f} ms", "< 300 ms, <= 78 ms", ms(r) <= 78, r["iterations"]))
    elif name.startswith("BM_IdleResidentMemory"):
        # Most of the figure is Qt's, the platform's and the X server's share, which differs
        # from machine to machine: the program's own, beyond km_bare_window in the same run, is
        # the figure compared. The program as it was when the 33 MB target was set (commit
        # dae57ce, before the updater, the news banner and support requests) measured 33.8-34.0
        # MB here, 4.16-4.40 MB of it its own (median 4.35); on a later day 33.7-33.8 MB and
        # 4.02-4.16 MB. Against the closed port both of today's start-up requests fail at
        # once, through the exceptions failures are: that path keeps about 0.3 MB more of
        # libstdc++, libgcc and the unwind tables resident than a request still on its way.
        # The bound is a budget, not the last figure: 6 MB holds the subsystems added since and
        # the default link (without KM_ORDER_FUNCTIONS, whose order list saves about 0.35 MB
        # of resident code), and still catches a cache or a library loaded at the start.
        rows.append(("idle resident memory", f"{r['rss_MB']:.1f} MB", "< 60 MB", r["rss_MB"] < 60, r["iterations"]))
        rows.append(("idle memory beyond a bare Qt window with a tray icon",
                     f"{r['own_MB']:.2f} MB (the window {r['bare_MB']:.1f} MB)", "<= 6 MB",
                     r["own_MB"] <= 6, r["iterations"]))
    elif name.startswith("BM_PostReplyToPageWritten"):
        rows.append(("POST reply to page written", f"p50 {r['p50_ms']:.1f} ms, p95 {r['p95_ms']:.1f} ms",
                     "p95 < 20 ms, <= 6 ms", r["p95_ms"] <= 6, r["iterations"]))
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
print(f"{'measure':52} {'measured':44} {'target':24} {'met':5} runs")
for what, value, target, met, runs in rows:
    flag = "-" if met is None else ("yes" if met else "NO")
    print(f"{what:52} {value:44} {target:24} {flag:5} {'' if runs is None else runs}")
PY
