#!/usr/bin/env bash
# Builds everything and runs the service in this console (Ctrl-C ends it).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
bash scripts/build.sh build -DCMAKE_BUILD_TYPE=RelWithDebInfo
exec build/bin/Helmo
