#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (AddressSanitizer, UBSan) in their own build
# folder and runs each one for a bounded time on its committed seeds. Fails on any crash,
# leak, hang, time-out or sanitizer report; the input that caused it is kept under
# <build>/fuzz-artifacts.
#   scripts/fuzz.sh [build-dir [cmake options...]]      FUZZ_SECONDS per target (default 20)
#   FUZZ_TARGETS="a b" limits the run to some targets; FUZZ_STEP=build or FUZZ_STEP=run does
#   only that half.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-fuzz}; shift || true
seconds=${FUZZ_SECONDS:-20}
step=${FUZZ_STEP:-all}
if [ "$step" != run ]; then
  bash scripts/deps.sh
  launcher=()
  if command -v ccache >/dev/null && [ -z "${CCACHE_DISABLE:-}" ]; then
    launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
  fi
  CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja "${launcher[@]}" -DSTAVOLO_FUZZ=ON -DSTAVOLO_WERROR=ON \
    -DSTAVOLO_TESTS=OFF -DSTAVOLO_BENCH=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
  cmake --build "$build" -j"${FUZZ_BUILD_JOBS:-4}"
fi
[ "$step" != build ] || exit 0

targets=${FUZZ_TARGETS:-$(cd fuzz/corpus && ls)}
artifacts="$build/fuzz-artifacts"
mkdir -p "$artifacts"
failed=()
for target in $targets; do
  # New inputs go to a scratch copy: the committed seeds stay as they are.
  work="$build/fuzz-work/$target"
  rm -rf "$work" && mkdir -p "$work"
  # The two targets that run the whole program check no leaks: clang 14's LeakSanitizer
  # crashes on the dynamic TLS of the program's threads. The test suite checks those
  # paths for leaks under AddressSanitizer.
  leaks=1
  case $target in appserver_fuzz|webfront_fuzz) leaks=0 ;; esac
  echo "=== $target: ${seconds}s"
  if ! ASAN_OPTIONS=detect_leaks=$leaks:abort_on_error=1:handle_abort=1 \
       UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
       "$build/bin/$target" -max_total_time="$seconds" -timeout=25 -rss_limit_mb=4096 \
         -detect_leaks=$leaks \
         -artifact_prefix="$artifacts/$target-" -print_final_stats=1 \
         "$work" "fuzz/corpus/$target" >"$build/fuzz-$target.log" 2>&1; then
    failed+=("$target")
    echo "--- $target failed; the end of its log:"
    tail -n 60 "$build/fuzz-$target.log"
  else
    grep -E "^(stat::number_of_executed_units|Done)" "$build/fuzz-$target.log" || true
  fi
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "Fuzzing found faults in: ${failed[*]} (inputs in $artifacts)"
  exit 1
fi
echo "Fuzzing: every target ran clean"
