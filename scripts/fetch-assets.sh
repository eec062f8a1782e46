#!/usr/bin/env bash
# Fetches what the engine and its tests need but the repository never holds:
# the selfie-segmentation models (npm package, pinned), two photographs
# from Debian's scikit-image package, and from Debian's labelme examples two
# photographs of people with their hand-drawn class masks and a street scene
# (the matte quality tests and bench/quality). Everything lands in assets/
# (ignored by git); a cache under .cache/ keeps downloads between runs.
set -euo pipefail
cd "$(dirname "$0")/.."

MODEL_PACKAGE=@mediapipe/selfie_segmentation
MODEL_VERSION=0.1.1675465747
IMAGE_PACKAGE=python3-skimage
LABELME_PACKAGE=labelme-examples

assets=assets
cache=.cache
mkdir -p "$assets/models" "$assets/images" "$assets/labelme" "$cache"

# Files are data, not code, but they are still checked against the digests
# taken when the versions were pinned: a changed upstream file is refused.
check() { # file sha256
  local got
  got=$(sha256sum "$1" | cut -d' ' -f1)
  if [ "$got" != "$2" ]; then
    echo "fetch-assets: $1 has sha256 $got, expected $2" >&2
    rm -f "$1"
    exit 1
  fi
}

fetch_models() {
  local have=1 f
  for f in selfie_segmentation_landscape.tflite selfie_segmentation.tflite; do
    [ -f "$assets/models/$f" ] || have=0
  done
  [ $have = 1 ] && return 0
  local dir="$cache/npm-model"
  mkdir -p "$dir"
  # No package.json, no lock file: the one pinned package goes into a cache.
  npm install --prefix "$dir" --no-save --no-package-lock --ignore-scripts \
      --no-audit --no-fund "$MODEL_PACKAGE@$MODEL_VERSION" >/dev/null
  for f in selfie_segmentation_landscape.tflite selfie_segmentation.tflite; do
    cp "$dir/node_modules/$MODEL_PACKAGE/$f" "$assets/models/$f"
  done
}

fetch_images() {
  [ -f "$assets/images/astronaut.png" ] && [ -f "$assets/images/hubble_deep_field.jpg" ] && return 0
  local dir="$cache/deb-images"
  rm -rf "$dir" && mkdir -p "$dir"
  chmod 777 "$dir"; (cd "$dir" && apt-get download "$IMAGE_PACKAGE" >/dev/null 2>&1)
  dpkg-deb -x "$dir"/*.deb "$dir/x"
  local data="$dir/x/usr/lib/python3/dist-packages/skimage/data"
  cp "$data/astronaut.png" "$data/hubble_deep_field.jpg" "$assets/images/"
  rm -rf "$dir"
}

# VOC photographs with their class masks (palette PNG, person in
# 192,128,128), and one frame of the labelme video example as a background.
fetch_labelme() {
  local have=1 f
  for f in 2011_000003.jpg 2011_000003.png 2011_000006.jpg 2011_000006.png street.jpg; do
    [ -f "$assets/labelme/$f" ] || have=0
  done
  [ $have = 1 ] && return 0
  local dir="$cache/deb-labelme"
  rm -rf "$dir" && mkdir -p "$dir"
  chmod 777 "$dir"; (cd "$dir" && apt-get download "$LABELME_PACKAGE" >/dev/null 2>&1)
  dpkg-deb -x "$dir"/*.deb "$dir/x"
  local ex="$dir/x/usr/share/doc/labelme-examples/examples"
  for f in 2011_000003 2011_000006; do
    cp "$ex/semantic_segmentation/data_annotated/$f.jpg" "$assets/labelme/$f.jpg"
    cp "$ex/semantic_segmentation/data_dataset_voc/SegmentationClassPNG/$f.png" "$assets/labelme/$f.png"
  done
  cp "$ex/video_annotation/data_annotated/00000100.jpg" "$assets/labelme/street.jpg"
  rm -rf "$dir"
}

fetch_models
fetch_images
fetch_labelme
check "$assets/models/selfie_segmentation_landscape.tflite" 4aafe6223bb8dac6fac8ca8ed56852870a33051ef3f6238822d282a109962894
check "$assets/models/selfie_segmentation.tflite" 8d13b7fae74af625c641226813616a2117bd6bca19eb3b75574621fc08557f27
check "$assets/images/astronaut.png" 88431cd9653ccd539741b555fb0a46b61558b301d4110412b5bc28b5e3ea6cb5
check "$assets/images/hubble_deep_field.jpg" 3a19c5dd8a927a9334bb1229a6d63711b1c0c767fb27e2286e7c84a3e2c2f5f4
check "$assets/labelme/2011_000003.jpg" 94bc550055447e1fab3982571d7114eb4a02a868054f34cb15f95cadf3e48c9a
check "$assets/labelme/2011_000003.png" b5e27fc8c38db53d26ed17a82344263db401066feafb2cf8e9a29f7acd43488c
check "$assets/labelme/2011_000006.jpg" a0d04eb84ed3cd07282d61833d219c11fd6d98f53dc0135d4b3c720b26cfb244
check "$assets/labelme/2011_000006.png" 63111b662d03a311545fe77e8aadd4d87a62615fd47983285e869c73d523adc0
check "$assets/labelme/street.jpg" 25c44d79c2dba0091c5d5d47cbba78d352b86c3745738a470795b9090a2b28dc
echo "assets ready in $assets/"
