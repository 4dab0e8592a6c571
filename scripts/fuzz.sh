#!/usr/bin/env bash
# scripts/fuzz.sh [--quick] [build-dir]: builds the libFuzzer targets with clang (ASan+UBSan,
# every library instrumented for coverage), replays each target's corpus under fuzz/corpus/<name>/
# as a regression run, then fuzzes each target for a bounded time (about 4 minutes in all;
# --quick: a few seconds each, for CI). Fails when a corpus input or a new input breaks a target;
# the input that did is left in the build directory's fuzz-findings/<name>/. Every
# fuzz/<name>_fuzz.cc is a target: one that does not build fails the script before any run.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
quick=0
if [ "${1:-}" = "--quick" ]; then quick=1; shift; fi
dir=${1:-$root/build-fuzz}
jobs=${FUZZ_BUILD_JOBS:-4}

CC=clang CXX=clang++ cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQUILLON_FUZZ=ON -DQUILLON_SANITIZE=address -DQUILLON_BENCH=OFF -DBUILD_TESTING=OFF \
  -DCMAKE_C_FLAGS=-fsanitize=fuzzer-no-link -DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link >/dev/null ||
  { echo "fuzz: configuring $dir failed" >&2; exit 1; }
if ! cmake --build "$dir" -j"$jobs" --target fuzzers; then
  echo "fuzz: the fuzz targets do not all build" >&2
  exit 1
fi

# The sources decide what must run, not what happened to build.
targets=()
for source in "$root"/fuzz/*_fuzz.cc; do
  [ -e "$source" ] || continue
  target=$(basename "$source" .cc)
  if [ ! -x "$dir/fuzz/$target" ]; then
    echo "fuzz: $target was not built from $source" >&2
    exit 1
  fi
  targets+=("$target")
done
count=${#targets[@]}
if [ "$count" -eq 0 ]; then echo "fuzz: no fuzz targets in $root/fuzz" >&2; exit 1; fi
if [ $quick -eq 1 ]; then per=5; else per=$(( ${FUZZ_TOTAL_SECONDS:-240} / count )); fi

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:symbolize=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
status=0
printf '%-22s %-10s %-10s %s\n' target corpus fuzzed note
for target in "${targets[@]}"; do
  name=${target%_fuzz}
  corpus="$root/fuzz/corpus/$name"
  findings="$dir/fuzz-findings/$name"
  work="$dir/fuzz-work/$name"
  rm -rf "$work"; mkdir -p "$corpus" "$findings" "$work"
  log="$dir/fuzz-work/$name.log"
  regression=ok
  if [ -n "$(ls -A "$corpus")" ]; then
    # Replay: every stored input once, each must pass.
    "$dir/fuzz/$target" -runs=0 "$corpus" >"$log.replay" 2>&1 || regression=FAILED
  fi
  fuzzed=ok
  note=""
  maxlen=4096
  [ "$name" = codesign ] && maxlen=32768  # a signed executable is larger than a message
  # New inputs go to a scratch corpus seeded from the stored one, so the repo corpus stays small.
  if ! "$dir/fuzz/$target" -max_total_time="$per" -timeout=10 -rss_limit_mb=2048 -max_len=$maxlen \
       -print_final_stats=1 -artifact_prefix="$findings/" "$work" "$corpus" >"$log" 2>&1; then
    fuzzed=FAILED
    note="see $log"
  else
    note="$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$') runs in ${per}s"
  fi
  [ "$regression" = ok ] && [ "$fuzzed" = ok ] || status=1
  [ "$regression" = ok ] || note="$note; replay log $log.replay"
  printf '%-22s %-10s %-10s %s\n' "$name" "$regression" "$fuzzed" "$note"
done
exit $status
