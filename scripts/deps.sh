#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, when any is missing.
set -euo pipefail
packages=(build-essential cmake ninja-build pkg-config libcivetweb-dev nlohmann-json3-dev
          libasio-dev libssl-dev libicu-dev icu-devtools libsystemd-dev libgtest-dev
          libgmock-dev libbenchmark-dev curl python3 gdb chromium dosfstools exfatprogs)
# The fuzz targets' compiler and its sanitizer runtimes (scripts/fuzz.sh).
packages+=(clang libclang-rt-14-dev)
# systemd-analyze, for the check of the shipped unit file.
packages+=(systemd)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq "${missing[@]}"
fi
