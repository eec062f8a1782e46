#!/usr/bin/env bash
# Matte quality on real photographs of people with hand-drawn masks (Debian's
# labelme examples): installs the packages and fetches the models and
# pictures (scripts/setup.sh), builds quality_eval into build/ and runs it.
# Prints IoU, old-background leakage and soft-edge width per picture, flicker
# on a still clip with camera noise, IoU, pop-ins and ghosting on moving
# clips, each for the plain and the refined matte; writes crops of the worst
# places to out/quality/. See bench/README.md, "Engine: matte quality".
#   scripts/eval-quality.sh              all of the above
#   scripts/eval-quality.sh --no-setup   skip the package step (assets are
#                                        still fetched when missing)
set -euo pipefail
cd "$(dirname "$0")/.."

case "$*" in
  "") scripts/setup.sh ;;
  --no-setup) scripts/fetch-assets.sh ;;
  *) echo "usage: scripts/eval-quality.sh [--no-setup]" >&2; exit 2 ;;
esac

jobs=$(nproc)
[ "$jobs" -gt 8 ] && jobs=8
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$jobs" --target quality_eval

build/bin/quality_eval --out=out/quality
