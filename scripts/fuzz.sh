#!/usr/bin/env bash
# scripts/fuzz.sh [--quick] [build-dir]: builds the libFuzzer targets with clang (ASan+UBSan,
# every library instrumented for coverage), then for each target fuzz/<name>_fuzz.cc:
#   1. replays its corpus, fuzz/corpus/<name>/: every stored input once, each must pass;
#   2. fuzzes from that corpus.
# --quick (CI): step 2 does the same work on every run: a fixed seed, a fixed number of inputs
#   per target (FUZZ_RUNS), the stored inputs fed in name order, nothing re-read from disk, no
#   mutation drawn from compared values, and each run started alike (address-space randomisation
#   off, a fixed environment, fixed names), so every run executes the same inputs. The table
#   shows, per target, the inputs executed and a digest of the inputs the run kept: both are
#   equal from run to run, also in another clone.
# Without --quick: an exploring run, about 4 minutes in all (FUZZ_TOTAL_SECONDS), from a new
#   random seed each time (shown; FUZZ_SEED=N starts from that one). Run it outside CI; it ends by
#   saying how to add what it found to the corpus.
# Fails when a stored or a new input breaks a target; the input that did is left in the build
# directory's fuzz-findings/<name>/. Every fuzz/<name>_fuzz.cc is a target: one that does not
# build fails the script before any run.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
quick=0
if [ "${1:-}" = "--quick" ]; then quick=1; shift; fi
dir=${1:-$root/build-fuzz}
jobs=${FUZZ_BUILD_JOBS:-4}
runs=${FUZZ_RUNS:-2000}
seed=${FUZZ_SEED:-0}   # 0: libFuzzer picks one
[ $quick -eq 0 ] || seed=1

CC=clang CXX=clang++ cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQUILLON_FUZZ=ON -DQUILLON_SANITIZE=address -DQUILLON_BENCH=OFF -DBUILD_TESTING=OFF \
  -DCMAKE_C_FLAGS=-fsanitize=fuzzer-no-link -DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link >/dev/null ||
  { echo "fuzz: configuring $dir failed" >&2; exit 1; }
if ! cmake --build "$dir" -j"$jobs" --target fuzzers; then
  echo "fuzz: the fuzz targets do not all build" >&2
  exit 1
fi
dir=$(cd "$dir" && pwd)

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
per=$(( ${FUZZ_TOTAL_SECONDS:-240} / count ))

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:symbolize=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export LC_ALL=C
# Address-space randomisation off, where the system lets a process turn it off for itself.
fixed=()
if setarch -R true 2>/dev/null; then fixed=(setarch -R); else
  echo "fuzz: cannot turn address-space randomisation off; --quick runs may differ" >&2
fi
status=0
grown=()
if [ $quick -eq 1 ]; then
  printf '%-10s %-8s %-8s %-10s %-8s %s\n' target replay fuzzed executed kept "kept digest"
else
  printf '%-10s %-8s %-8s %s\n' target replay fuzzed note
fi
for target in "${targets[@]}"; do
  name=${target%_fuzz}
  corpus="$root/fuzz/corpus/$name"
  findings="$dir/fuzz-findings/$name"
  work="$dir/fuzz-work/$name"
  rm -rf "$work"; mkdir -p "$corpus" "$findings" "$work"
  log="$dir/fuzz-work/$name.log"
  regression=ok
  if [ -n "$(ls -A "$corpus")" ]; then
    "$dir/fuzz/$target" -runs=0 "$corpus" >"$log.replay" 2>&1 || regression=FAILED
  fi
  maxlen=4096
  [ "$name" = codesign ] && maxlen=32768  # a signed executable is larger than a message
  # Where memory lies steers the course of a run (some branches under test depend on it), so the
  # run starts the same whichever folder or machine this is: in $work, with address-space
  # randomisation off, a fixed environment, and the same names: ./<target> leads to the program,
  # findings/ to $findings; the stored inputs are copied to seeds/ and fed in name order (a
  # folder is read in the order the file system lists it, which differs between clones); new
  # inputs go to new/, so the stored corpus stays small.
  mkdir -p "$work/seeds" "$work/new"
  ln -s "$findings" "$work/findings"
  ln -s "$dir/fuzz/$target" "$work/$target"
  find "$corpus" -maxdepth 1 -type f -exec cp {} "$work/seeds/" \;
  (cd "$work/seeds" && find . -type f -printf 'seeds/%f\n' | sort | paste -sd, - |
     tr -d "\n") >"$work/seeds.txt"
  options=(-seed="$seed" -timeout=30 -rss_limit_mb=2048 -max_len=$maxlen -reload=0
           -print_final_stats=1 -artifact_prefix=findings/)
  [ -s "$work/seeds.txt" ] && options+=(-seed_inputs=@seeds.txt)
  # Mutations taken from compared values would bring in addresses, which differ from run to run.
  if [ $quick -eq 1 ]; then options+=(-runs="$runs" -use_cmp=0); else options+=(-max_total_time="$per"); fi
  fuzzed=ok
  (cd "$work" && env -i PATH=/usr/bin:/bin LC_ALL=C ASAN_OPTIONS="$ASAN_OPTIONS" \
     UBSAN_OPTIONS="$UBSAN_OPTIONS" "${fixed[@]}" "./$target" "${options[@]}" new) >"$log" 2>&1 ||
    fuzzed=FAILED
  [ "$regression" = ok ] && [ "$fuzzed" = ok ] || status=1
  executed=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' || true)
  kept=$(ls "$work/new" | wc -l)
  note=""
  [ "$fuzzed" = ok ] || note="see $log"
  [ "$regression" = ok ] || note="$note; replay log $log.replay"
  if [ $quick -eq 1 ]; then
    # libFuzzer names each kept input by its content's SHA-1: the sorted names stand for them.
    digest=$(ls "$work/new" | sort | sha256sum | cut -c1-16)
    printf '%-10s %-8s %-8s %-10s %-8s %s %s\n' "$name" "$regression" "$fuzzed" "${executed:-?}" \
      "$kept" "$digest" "$note"
  else
    used=$(grep -o 'Seed: [0-9]*' "$log" | head -n1 | grep -o '[0-9]*$' || true)
    [ "$fuzzed" = ok ] && note="${executed:-?} runs in ${per}s, seed ${used:-?}, $kept new inputs"
    printf '%-10s %-8s %-8s %s\n' "$name" "$regression" "$fuzzed" "$note"
    [ "$kept" -eq 0 ] || grown+=("$name")
  fi
done

if [ $quick -eq 0 ]; then
  cat <<EOF

To keep what this run found:
- An input that broke a target (fuzz-findings/<name>/ under $dir): fix the fault (or the
  target's property, when the property was wrong), then copy the input into fuzz/corpus/<name>/
  under a name that says what it holds, see the replay pass, and commit both together.
- Inputs that reached new code are in fuzz-work/<name>/new/ under $dir. To add to the corpus only
  those that add coverage to it:
EOF
  for name in "${grown[@]}"; do
    echo "    $dir/fuzz/${name}_fuzz -merge=1 $root/fuzz/corpus/$name $dir/fuzz-work/$name/new"
  done
  echo "  then commit the new files (rename those worth a name)."
fi
exit $status
