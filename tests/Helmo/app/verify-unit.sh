#!/bin/sh
# The shipped unit file passes "systemd-analyze verify", its start command pointed at the
# program just built. Exit 77 (a skip, said so on the output) where systemd-analyze is
# missing or cannot run; any complaint about the unit fails.
set -u
unit="$1"
program="$2"
if ! command -v systemd-analyze >/dev/null 2>&1; then
  echo "SKIPPED: systemd-analyze is not installed"
  exit 77
fi
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
sed "s|^ExecStart=.*|ExecStart=$program|" "$unit" > "$dir/helmo.service"
out=$(systemd-analyze verify "$dir/helmo.service" 2>&1)
rc=$?
if [ $rc -ne 0 ] && echo "$out" | grep -qiE "failed to connect|not been booted|operation not permitted|host is down"; then
  echo "SKIPPED: systemd-analyze cannot run here: $out"
  exit 77
fi
printf '%s\n' "$out"
[ $rc -eq 0 ] && ! printf '%s' "$out" | grep -q "helmo.service"
