#!/usr/bin/env bash
# From a fresh Debian machine to a processed clip: installs the packages and
# fetches the model and photographs (scripts/setup.sh), builds into build/,
# makes the built-in sample clip once, and runs avhost on it with the default
# background picture. Writes out/sample-background.y4m and out/compare.png
# (the last frame before and after, side by side). Reruns overwrite out/.
#   scripts/run-sample.sh            all of the above
#   scripts/run-sample.sh --no-setup skip the package and asset step
#   scripts/run-sample.sh --windows  then the same sample once more through the
#                                    Windows DLL stack (avhost.exe, the manager,
#                                    the plugin and the engine DLL, built into
#                                    build-win32/) under Wine:
#                                    out/sample-background-windows.y4m and
#                                    out/compare-windows.png
set -euo pipefail
cd "$(dirname "$0")/.."

setup=1
windows=0
for arg in "$@"; do
  case "$arg" in
    --no-setup) setup=0 ;;
    --windows) windows=1 ;;
    *) echo "run-sample.sh: unknown option $arg" >&2; exit 2 ;;
  esac
done

if [ $setup = 1 ]; then
  if [ $windows = 1 ]; then scripts/setup.sh --windows; else scripts/setup.sh; fi
fi

jobs=$(nproc)
[ "$jobs" -gt 8 ] && jobs=8
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$jobs" --target avhost

sample=assets/samples/sample.y4m
[ -f "$sample" ] || build/bin/avhost --make-sample "$sample"

mkdir -p out
build/bin/avhost "$sample" --out out/sample-background.y4m --compare out/compare.png --force

echo
echo "Before/after picture: $(pwd)/out/compare.png"
echo "Processed clip:       $(pwd)/out/sample-background.y4m"
echo "(play it with: ffplay out/sample-background.y4m; avhost writes MP4 itself: build/bin/avhost $sample --out out/sample.mp4)"

[ $windows = 1 ] || exit 0

# avhost.exe sits beside the engine DLL, the plugin and the manager, as a
# Windows host keeps them; Wine runs it in a prefix of the build tree.
cmake --preset mingw-i686 >/dev/null
cmake --build build-win32 -j "$jobs" --target avhost
exe=build-win32/bin/engine/avhost.exe
if [ ! -f "$exe" ]; then
  echo "run-sample.sh: no $exe: the Windows build has no engine DLL to run it with" >&2
  exit 1
fi
export WINEPREFIX="$PWD/build-win32/wineprefix" WINEDEBUG=-all
mkdir -p "$WINEPREFIX"
wine "$exe" "$sample" --out out/sample-background-windows.y4m --compare out/compare-windows.png --force </dev/null

echo
echo "Windows before/after picture: $(pwd)/out/compare-windows.png"
echo "Windows processed clip:       $(pwd)/out/sample-background-windows.y4m"
