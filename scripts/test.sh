#!/usr/bin/env bash
# Builds everything and runs every test. Usage: scripts/test.sh [BUILD_DIR [cmake options...]]
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
dir=${1:-build}; shift || true
bash scripts/build.sh "$dir" "$@"
cd "$dir"
ctest --output-on-failure -j "$(nproc)" --timeout 300
