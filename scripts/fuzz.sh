#!/usr/bin/env bash
# Builds the libFuzzer targets with clang 19 (AddressSanitizer, UBSan) in their own build
# folder and runs each one for a bounded time on its committed seeds. Fails on any crash,
# leak, hang, time-out or sanitizer report; the input that caused it is kept under
# <build>/fuzz-artifacts.
#   scripts/fuzz.sh [build-dir [cmake options...]]      FUZZ_SECONDS per target (default 20)
#   FUZZ_TARGETS="a b" limits the run to some targets; FUZZ_JOBS=N runs N at once;
#   FUZZ_STEP=build or FUZZ_STEP=run does only that half; the run step takes any clang build
#   made with -DSTAVOLO_FUZZ=ON (CI runs the targets of its AddressSanitizer build).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-fuzz}; shift || true
seconds=${FUZZ_SECONDS:-20}
step=${FUZZ_STEP:-all}
if [ "$step" != run ]; then
  bash scripts/deps.sh all
  launcher=()
  if command -v ccache >/dev/null && [ -z "${CCACHE_DISABLE:-}" ]; then
    launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
  fi
  CC=clang-19 CXX=clang++-19 cmake -S . -B "$build" -G Ninja "${launcher[@]}" -DSTAVOLO_FUZZ=ON -DSTAVOLO_WERROR=ON \
    -DSTAVOLO_TESTS=OFF -DSTAVOLO_BENCH=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
  cmake --build "$build" -j"${FUZZ_BUILD_JOBS:-4}"
fi
[ "$step" != build ] || exit 0

targets=${FUZZ_TARGETS:-$(cd fuzz/corpus && ls)}
# Targets run FUZZ_JOBS at a time (default 1); each still gets its own FUZZ_SECONDS.
jobs=${FUZZ_JOBS:-1}
artifacts="$build/fuzz-artifacts"
mkdir -p "$artifacts"
# fuzz TARGET: runs one target; its log is <build>/fuzz-TARGET.log.
fuzz() {
  local target=$1 work="$build/fuzz-work/$1" leaks=1
  # New inputs go to a scratch copy: the committed seeds stay as they are.
  rm -rf "$work" && mkdir -p "$work"
  # The two targets that run the whole program check no leaks: LeakSanitizer's look after
  # an input stops all of the program's hundreds of threads, which makes them 40 times
  # slower. The test suite checks those paths for leaks under AddressSanitizer.
  case $target in appserver_fuzz|webfront_fuzz) leaks=0 ;; esac
  ASAN_OPTIONS=detect_leaks=$leaks:abort_on_error=1:handle_abort=1 \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    "$build/bin/$target" -max_total_time="$seconds" -timeout=25 -rss_limit_mb=4096 \
      -detect_leaks=$leaks \
      -artifact_prefix="$artifacts/$target-" -print_final_stats=1 \
      "$work" "fuzz/corpus/$target" >"$build/fuzz-$target.log" 2>&1
}
declare -A running=()
failed=()
# report PID: waits for that target and says how it ended.
report() {
  local target=${running[$1]}
  unset "running[$1]"
  if ! wait "$1"; then
    failed+=("$target")
    echo "--- $target failed; the end of its log:"
    tail -n 60 "$build/fuzz-$target.log"
  else
    echo "=== $target: ${seconds}s"
    grep -E "^(stat::number_of_executed_units|Done)" "$build/fuzz-$target.log" || true
  fi
}
for target in $targets; do
  while [ ${#running[@]} -ge "$jobs" ]; do
    report "$(printf '%s\n' "${!running[@]}" | sort -n | head -n 1)"
  done
  fuzz "$target" &
  running[$!]=$target
done
while [ ${#running[@]} -gt 0 ]; do
  report "$(printf '%s\n' "${!running[@]}" | sort -n | head -n 1)"
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "Fuzzing found faults in: ${failed[*]} (inputs in $artifacts)"
  exit 1
fi
echo "Fuzzing: every target ran clean"
