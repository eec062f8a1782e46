#!/usr/bin/env bash
# The whole suite under AddressSanitizer + UndefinedBehaviorSanitizer, and the
# two-thread tests under ThreadSanitizer. Any report fails the lane.
set -euo pipefail
cd "$(dirname "$0")/../.."
jobs=$(nproc)

lane() { # build dir, sanitizers, ctest arguments...
  local dir=$1 sanitize=$2
  shift 2
  CC=clang CXX=clang++ cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCVNRV_SANITIZE="$sanitize" -DCVNRV_BUILD_BENCH=OFF >/dev/null
  cmake --build "$dir" -j "$jobs"
  ctest --test-dir "$dir" --output-on-failure -j "$jobs" "$@"
}

export ASAN_OPTIONS=halt_on_error=1:detect_leaks=1:abort_on_error=0
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
lane build-asan address,undefined

export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
lane build-tsan thread -L threads
