#!/usr/bin/env bash
# The 32-bit Windows build: cross-compiles the DLLs and the test programs with
# MinGW-w64 (i686), checks the PE export and import tables, and runs the
# host-driven tests under Wine in a fresh prefix, among them the MSVC-ABI
# host built with clang. Any failure fails the lane.
set -euo pipefail
cd "$(dirname "$0")/../.."
jobs=$(nproc)
build=build-win32

# What the lane runs is asked for: a build directory configured earlier
# without the tests or avhost.exe would otherwise keep them out.
parts="-DCVNRV_BUILD_ENGINE=ON -DCVNRV_BUILD_TESTS=ON -DCVNRV_BUILD_TOOLS=ON"
cmake --preset mingw-i686 $parts >/dev/null
cmake --build "$build" -j "$jobs"

# A prefix of our own, made anew each run, so no earlier state of Wine or of
# the user's ~/.wine can change a result.
export WINEPREFIX="$PWD/$build/wineprefix"
export WINEDEBUG=-all
rm -rf "$WINEPREFIX"
mkdir -p "$WINEPREFIX"

# A persistent wineserver, started before ctest: otherwise every test waits
# for the server that each wine start leaves behind holding its output pipe.
# The first wine start creates the prefix and waits until it is ready, and
# it starts Wine's background services (services.exe and the like) with
# their output on /dev/null: started later by a test, they would keep that
# test's output pipe, and ctest with it, waiting.
stop_wine() { wineserver -k 2>/dev/null || true; }
trap stop_wine EXIT
wineserver -p
wine cmd /c exit </dev/null >/dev/null 2>&1

# Without clang, lld and llvm the MSVC-ABI host tests are left out at
# configure time; the lane must not pass without them. (Listing the tests
# starts each test program under Wine: only once the prefix is made, or the
# first start's setup exceeds the listing's time limit.)
if ! ctest --test-dir "$build" -N -L msvc_abi | grep -q "Total Tests: [1-9]"; then
  echo "windows lane: no MSVC-ABI host tests (clang, lld, llvm missing? scripts/setup.sh --windows)" >&2
  exit 1
fi

# A Wine process that outlives its test can hold ctest's output pipe open;
# the bound turns such a hang into a failure instead of a stuck CI run.
# Wine 8 now and then crashes in its own thread teardown while a process
# whose tests have all passed exits (about once in a thousand starts, more
# often with COM loaded). A test is run again up to twice before it counts
# as failed, so a fault of ours still fails the lane.
timeout --kill-after=10 900 ctest --test-dir "$build" --output-on-failure -j "$jobs" --repeat until-pass:3

# The same clip through the engine built for Linux and for Windows gives the
# same pictures (mean |dY| <= 1 and max <= 8 per frame), on the best kernel
# path and, on Windows, on the SSE2 baseline too.
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo $parts >/dev/null
cmake --build build -j "$jobs" --target engine_clip_render avhost
clips="$build/clips"
mkdir -p "$clips"
build/bin/engine_clip_render "$clips/linux.yuv"
wine "$build/bin/engine_clip_render.exe" "$clips/windows.yuv" </dev/null
CVNRV_KERNEL_PATH=sse2 \
  wine "$build/bin/engine_clip_render.exe" "$clips/windows-sse2.yuv" </dev/null
echo "Linux and Windows pictures:"
build/bin/engine_clip_render --compare "$clips/linux.yuv" "$clips/windows.yuv"
echo "Linux and Windows pictures, Windows on the SSE2 baseline:"
build/bin/engine_clip_render --compare "$clips/linux.yuv" "$clips/windows-sse2.yuv"

# The same through the whole stack: avhost on Linux and avhost.exe under Wine
# (manager, plugin and engine DLL beside it) on the first frames of the
# built-in sample, with each effect, within the same bounds. The green-screen
# clip is the sample with its background replaced by a green picture.
build/bin/avhost --make-sample "$clips/sample.y4m" --force >/dev/null
ffmpeg -v error -nostdin -y -f lavfi -i color=c=0x00b140:s=640x360 -frames:v 1 "$clips/green.png"
build/bin/avhost "$clips/sample.y4m" --background "$clips/green.png" --frames 8 --out "$clips/green.y4m" --force >/dev/null
avhost_both() {
  local name=$1 clip=$2
  shift 2
  build/bin/avhost "$clip" "$@" --frames 8 --out "$clips/avhost-linux-$name.yuv" --force >/dev/null
  wine "$build/bin/engine/avhost.exe" "$clip" "$@" --frames 8 --out "$clips/avhost-windows-$name.yuv" --force \
    </dev/null >/dev/null
  echo "avhost on Linux and on Windows, $name:"
  build/bin/engine_clip_render --compare "$clips/avhost-linux-$name.yuv" "$clips/avhost-windows-$name.yuv"
}
avhost_both replace "$clips/sample.y4m" --background assets/images/hubble_deep_field.jpg
avhost_both blur "$clips/sample.y4m" --blur 6
avhost_both green-screen "$clips/green.y4m" --green-screen
