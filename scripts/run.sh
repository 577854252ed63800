#!/usr/bin/env bash
# Builds the program, its plug-in and the files they read, and runs the service in this
# console (Ctrl-C ends it). The tests and benchmarks are left to scripts/test.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh program
# A fresh build folder is configured without the tests and benchmarks (they need packages
# the program does not); one that scripts/test.sh configured keeps them.
options=()
[ -f build/CMakeCache.txt ] || options=(-DSTAVOLO_TESTS=OFF -DSTAVOLO_BENCH=OFF)
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${options[@]}" >/dev/null
cmake --build build -j "$(nproc)" --target StavoloProgram
exec build/bin/Helmo
