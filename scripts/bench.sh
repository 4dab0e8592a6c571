#!/usr/bin/env bash
# scripts/bench.sh [--quick] [build-dir]: builds and runs every benchmark under bench/ and prints
# one table: per case the median, the spread (10th to 90th percentile), the floor it is compared
# with, the ratio of the medians, and the figure to reach. Figures only: the exit status says
# whether the benchmarks ran, never whether a figure was reached. --quick: few runs, for CI.
# Needs root for the daemon benchmarks (the daemon runs only root's programs as OpenVPN).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
quick=0
if [ "${1:-}" = "--quick" ]; then quick=1; shift; fi
dir=${1:-$root/build-measure}
jobs=${BENCH_BUILD_JOBS:-4}

cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILLON_BENCH=ON >/dev/null
targets=(bench_resolverhook bench_parsers)
if cmake --build "$dir" --target help | grep '\bbench_daemon\b' >/dev/null; then targets+=(bench_daemon); fi
cmake --build "$dir" -j"$jobs" --target "${targets[@]}" >/dev/null

if [ $quick -eq 1 ]; then
  spawn_runs=5; repetitions=3; min_time=0.01; daemon_args=(--quick)
else
  spawn_runs=300; repetitions=15; min_time=0.2; daemon_args=()
fi
results=$(mktemp)
trap 'rm -f "$results" "$results.json" "$results.err"' EXIT

"$dir/bench/bench_resolverhook" "$spawn_runs" >>"$results"

"$dir/bench/bench_parsers" --benchmark_repetitions="$repetitions" --benchmark_min_time="$min_time" \
  --benchmark_format=json >"$results.json" 2>"$results.err" || { cat "$results.err" >&2; exit 1; }
python3 - "$results.json" >>"$results" <<'PY'
import json, sys
runs, errors = {}, {}
for b in json.load(open(sys.argv[1]))["benchmarks"]:
    if b.get("error_occurred"):
        runs.setdefault(b["run_name"], [])
        errors[b["run_name"]] = b.get("error_message", "failed")
        continue
    if b.get("run_type") != "iteration":
        continue
    ns = b["real_time"] * {"ns": 1, "us": 1e3, "ms": 1e6}[b["time_unit"]]
    runs.setdefault(b["run_name"], []).append(ns / 1000.0)
# Line/<kind> is divided by Floor/<kind>, the bare ICU search of the same text, when there is one.
for name, values in runs.items():
    family, kind = name.split("/", 1)
    if family == "Line":
        floor = "Floor/" + kind if "Floor/" + kind in runs else ""
        print(json.dumps({"name": "one management line: " + kind, "unit": "us", "values": values,
                          "floor": "floor, bare ICU search: " + kind if floor else "",
                          "target": 2.0 if floor else 0,
                          "note": errors.get(name, "" if floor else "no pattern search, no floor")}))
    else:
        print(json.dumps({"name": "floor, bare ICU search: " + kind, "unit": "us", "values": values,
                          "floor": "", "target": 0, "note": errors.get(name, "")}))
PY

if [ -x "$dir/bench/bench_daemon" ]; then
  if [ "$(id -u)" -eq 0 ]; then
    # The daemon accepts only signed clients: sign a copy with a throw-away PKI.
    team=$(sed -n 's/^QUILLON_SIGNING_TEAM:STRING=//p' "$dir/CMakeCache.txt")
    pki="$dir/bench-pki"
    [ -f "$pki/anchors.pem" ] || "$root/scripts/make-test-pki.sh" "$pki" "${team:-UNSETTEAMID}" >/dev/null 2>&1
    cp "$dir/bench/bench_daemon" "$dir/bench/bench_daemon.signed"
    "$root/scripts/codesign.sh" "$dir/bench/bench_daemon.signed" com.quillon.Quillon \
      "$pki/devid.pem" "$pki/devid.key" "$pki/devid-chain.pem"
    # The daemon, the OpenVPN stand-ins it launches and the floor's all run on the same two CPUs, as
    # on a small machine: left to the scheduler, where each landed moved the connect ratio by 0.3
    # from one run to the next.
    cpus=$(python3 -c 'import os; print(",".join(map(str, sorted(os.sched_getaffinity(0))[-2:])))')
    QUILLON_TRUST_ANCHORS="$pki/anchors.pem" taskset -c "$cpus" \
      "$dir/bench/bench_daemon.signed" "${daemon_args[@]}" >>"$results" || echo "bench_daemon failed" >&2
  else
    echo "bench_daemon skipped: needs root" >&2
  fi
fi

python3 - "$results" <<'PY'
import json, statistics, sys
rows = [json.loads(l) for l in open(sys.argv[1]) if l.startswith("{")]
medians = {r["name"]: statistics.median(r["values"]) for r in rows if r["values"]}
def pct(v, p):
    v = sorted(v)
    return v[min(len(v) - 1, int(p * (len(v) - 1) + 0.5))]
print(f'{"case":<62} {"median":>12} {"spread p10-p90":>24} {"ratio":>7} {"target":>10}  result')
empty = 0
for r in rows:
    v = r["values"]
    if not v:
        print(f'{r["name"]:<62} {"-":>12}  no samples  {r["note"]}')
        empty += 1
        continue
    u = r["unit"]
    med = statistics.median(v)
    spread = f'{pct(v, .1):.4g}-{pct(v, .9):.4g} {u}'
    ratio, target, result = "", "", ""
    if r["floor"] and r.get("paired_ratios"):
        # Each run beside its own floor run: the median of those ratios.
        x = statistics.median(r["paired_ratios"])
        ratio = f"{x:.2f}x"
        target = f'<={r["target"]:g}x'
        result = "meets" if x <= r["target"] else "misses"
    elif r["floor"] and r["floor"] in medians and medians[r["floor"]] > 0:
        x = med / medians[r["floor"]]
        ratio = f"{x:.2f}x"
        target = f'<={r["target"]:g}x'
        result = "meets" if x <= r["target"] else "misses"
    elif not r["floor"] and (r["target"] > 0 or u == "ticks"):
        target = f'<={r["target"]:g} {u}'
        result = "meets" if med <= r["target"] else "misses"
    note = ("  " + r["note"]) if r["note"] else ""
    print(f'{r["name"]:<62} {med:>8.4g} {u:<3} {spread:>24} {ratio:>7} {target:>10}  {result}{note}')
# A row without samples is a benchmark that did not run, not a slow figure.
sys.exit(1 if empty else 0)
PY
