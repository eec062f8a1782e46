#!/usr/bin/env bash
# Bounded fuzzing: every libFuzzer target under ASan+UBSan, each for
# CVNRV_FUZZ_SECONDS (default 60) on a copy of its committed seed corpus.
# A crash, leak, timeout, out-of-memory or sanitizer report fails the lane;
# the input that did it is left in build-fuzz/artifacts/ (never in the
# repository: add it to the corpus by hand, with the fix).
set -euo pipefail
cd "$(dirname "$0")/../.."
jobs=$(nproc)
seconds=${CVNRV_FUZZ_SECONDS:-60}
dir=build-fuzz

CC=clang CXX=clang++ cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCVNRV_SANITIZE=address,undefined -DCVNRV_BUILD_FUZZERS=ON \
  -DCMAKE_C_FLAGS=-fsanitize=fuzzer-no-link -DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link \
  -DCVNRV_BUILD_TESTS=OFF -DCVNRV_BUILD_BENCH=OFF >/dev/null
cmake --build "$dir" -j "$jobs" --target fuzzers

export ASAN_OPTIONS=halt_on_error=1:detect_leaks=1:abort_on_error=0
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
mkdir -p "$dir/artifacts"
for seeds in tests/fuzz/corpus/*/; do
  name=$(basename "$seeds")
  bin="$dir/bin/$name"
  [ -x "$bin" ] || { echo "fuzz: no target $name for $seeds" >&2; exit 1; }
  corpus="$dir/corpus/$name"
  rm -rf "$corpus"
  mkdir -p "$corpus"
  cp -R "$seeds". "$corpus"
  echo "--- $name: ${seconds}s on $(ls "$corpus" | wc -l) seeds"
  "$bin" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -malloc_limit_mb=2048 \
    -detect_leaks=1 -print_final_stats=1 -artifact_prefix="$dir/artifacts/$name-" "$corpus" 2>"$dir/$name.log" \
    || { tail -n 60 "$dir/$name.log" >&2; echo "fuzz: $name failed, see $dir/artifacts/" >&2; exit 1; }
  grep -E '^stat::number_of_executed_units|^#[0-9]+.*DONE' "$dir/$name.log" || true
  echo "corpus after the run: $(ls "$corpus" | wc -l) inputs"
done
