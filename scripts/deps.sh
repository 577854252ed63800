#!/usr/bin/env bash
# Installs the Debian packages that are missing. Usage: scripts/deps.sh [program|all]
#   program: what the program, its plug-in and the files they read need to build
#            (scripts/run.sh);
#   all (the default): that, and what the tests, benchmarks and CI builds need
#            (scripts/test.sh, .ci/run).
set -euo pipefail
set_name=${1:-all}
# The program's build and its libraries (the CMake files' find_package and
# pkg_check_modules), and genrb, which builds the shipped label bundles.
packages=(build-essential cmake ninja-build pkg-config libcivetweb-dev nlohmann-json3-dev
          libssl-dev libicu-dev libsystemd-dev icu-devtools)
case "$set_name" in
  program) ;;
  all)
    # The test and benchmark libraries.
    packages+=(libgtest-dev libbenchmark-dev)
    # Tools the tests and benchmarks run: gdb (a crashed test's stacks), chromium (browser
    # tests), mkfs.vfat and mkfs.exfat (card volumes), exfat-fuse and fusefat (FAT32 and
    # exFAT cards mounted through FUSE where the kernel has neither), python3 (the card
    # service benchmark).
    packages+=(gdb chromium dosfstools exfatprogs exfat-fuse fusefat python3)
    # clang 19, its sanitizer and libFuzzer runtimes and their symbolizer (the fuzz targets,
    # CI's sanitizer builds; clang 14's LeakSanitizer crashes at exit while threads with
    # dynamic TLS live), and the linker CI's builds use.
    packages+=(clang-19 libclang-rt-19-dev llvm lld)
    # systemd-analyze, for the check of the shipped unit file.
    packages+=(systemd)
    ;;
  *) echo "usage: scripts/deps.sh [program|all]" >&2; exit 2 ;;
esac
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
