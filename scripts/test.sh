#!/usr/bin/env bash
# Sets up a fresh Debian machine, builds, and runs every test lane:
# the Linux suite, the sanitizer builds, the Windows build under Wine and the
# bounded fuzzers. Exits non-zero on the first failing lane.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh --windows

jobs=$(nproc)
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j "$jobs"
ctest --test-dir build --output-on-failure -j "$jobs"

for lane in scripts/lanes/*.sh; do
  [ -e "$lane" ] || continue
  echo "=== lane $(basename "$lane" .sh)"
  bash "$lane"
done
