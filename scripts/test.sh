#!/usr/bin/env bash
# Installs what is needed, then builds and runs the whole test suite three times: a plain build,
# an AddressSanitizer+UndefinedBehaviorSanitizer build and a ThreadSanitizer build; then runs the
# benchmarks and the fuzzers in their quick modes (the fuzzers' is the same on every run).
# Needs root: some tests run in network namespaces of their own.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
jobs=$(nproc)
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
status=0
for variant in plain address thread; do
  dir="$root/build/test-$variant"
  sanitize=""
  [ "$variant" = plain ] || sanitize=$variant
  echo "=== $variant build"
  # Line tables are enough for sanitizer reports and much cheaper to build than full debug info.
  optimize="-O2"
  [ -z "$sanitize" ] || optimize="-O1"
  "$root/scripts/build.sh" "$dir" -DQUILLON_SANITIZE="$sanitize" \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="$optimize -g1 -DNDEBUG" \
    -DCMAKE_C_FLAGS_RELWITHDEBINFO="$optimize -g1 -DNDEBUG"
  echo "=== $variant tests"
  (cd "$dir" && ctest -j"$jobs" --output-on-failure --timeout 300) || status=1
done
# Figures only, to see that every benchmark runs; they never fail on a number.
echo "=== benchmarks (quick)"
"$root/scripts/bench.sh" --quick "$root/build/test-plain" || status=1
# Every fuzz target replays its corpus, then fuzzes a fixed number of inputs from a fixed seed:
# the same inputs on every run. Exploring runs (scripts/fuzz.sh without --quick) stay outside CI.
echo "=== fuzzing (quick)"
FUZZ_BUILD_JOBS=$jobs "$root/scripts/fuzz.sh" --quick "$root/build/fuzz" || status=1
exit $status
