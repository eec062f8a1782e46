#!/usr/bin/env bash
# From a fresh Debian machine to a processed clip: installs the packages and
# fetches the model and photographs (scripts/setup.sh), builds into build/,
# makes the built-in sample clip once, and runs avhost on it with the default
# background picture. Writes out/sample-background.y4m and out/compare.png
# (the last frame before and after, side by side). Reruns overwrite out/.
#   scripts/run-sample.sh            all of the above
#   scripts/run-sample.sh --no-setup skip the package and asset step
set -euo pipefail
cd "$(dirname "$0")/.."

setup=1
for arg in "$@"; do
  case "$arg" in
    --no-setup) setup=0 ;;
    *) echo "run-sample.sh: unknown option $arg" >&2; exit 2 ;;
  esac
done

if [ $setup = 1 ]; then scripts/setup.sh; fi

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
