#!/usr/bin/env bash
# Builds everything and runs every test. Usage: scripts/test.sh [BUILD_DIR [cmake options...]]
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
dir=${1:-build}; shift || true
bash scripts/build.sh "$dir" "$@"
cd "$dir"
# A test that fails is run once more before the run counts as failed: the suites start whole
# programs on loopback ports in parallel, and the machine may be loaded.
ctest --output-on-failure -j "$(nproc)" --timeout 300 --repeat until-pass:2
