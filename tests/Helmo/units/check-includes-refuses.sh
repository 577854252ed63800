#!/usr/bin/env bash
# Usage: check-includes-refuses.sh CHECKER
# Each case puts one file in a small tree shaped like the sources and expects the checker
# to refuse it (or, for the last cases, to let it pass).
set -uo pipefail
checker=${1:?checker}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0

# case: expected exit (1 refused, 0 passed) | file | its include line
cases=(
  '1|Helmo/core/Up.cpp|#include "../servers/ServerCommunicator.h"'
  '1|Helmo/core/Up.cpp|#include "servers/../app/Root.h"'
  '1|Helmo/servers/Bare.cpp|#include "ApplicationContext.h"'
  '1|Helmo/core/Bare.cpp|#include "Root.h"'
  '1|tests/Helmo/core/Up.cpp|  #  include <../Helmo/app/Root.h>'
  '1|KordoPlugin/src/Up.cpp|#include "../../Helmo/core/Communicator.h"'
  '0|Helmo/core/Own.cpp|#include "ApplicationContext.h"'
  '0|Helmo/servers/Named.cpp|#include "core/ApplicationContext.h"'
  '0|Helmo/core/Dots.cpp|#include "core/..Odd.h"'
)
for entry in "${cases[@]}"; do
  IFS='|' read -r expected file line <<<"$entry"
  rm -rf "$work/tree"
  mkdir -p "$work/tree/Helmo/core" "$work/tree/Helmo/servers" "$work/tree/Helmo/app"
  touch "$work/tree/Helmo/core/ApplicationContext.h" "$work/tree/Helmo/app/Root.h"
  mkdir -p "$work/tree/$(dirname "$file")"
  printf '%s\n' "$line" > "$work/tree/$file"
  "$checker" "$work/tree" > "$work/out" 2>&1
  actual=$?
  if [ "$actual" -ne "$expected" ]; then
    echo "FAIL: $file with '$line': exit $actual, expected $expected"; cat "$work/out"
    failed=1
  fi
done
[ "$failed" -eq 0 ] && echo "every case as expected"
exit "$failed"
