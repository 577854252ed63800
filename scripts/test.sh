#!/usr/bin/env bash
# Builds everything and runs every test. Usage: scripts/test.sh [BUILD_DIR [cmake options...]]
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh all
dir=${1:-build}; shift || true
# Warnings are errors here, so CI fails on a new one. The tests and benchmarks are turned on
# by name: a build folder that scripts/run.sh configured has them off.
bash scripts/build.sh "$dir" -DSTAVOLO_WERROR=ON -DSTAVOLO_TESTS=ON -DSTAVOLO_BENCH=ON "$@"
cd "$dir"
# Every test runs once: a failure fails the run. A test program that crashes prints the
# stacks of its threads (gdb, or the sanitizer's report) into the output shown here.
ctest --output-on-failure -j "$(nproc)" --timeout 300
