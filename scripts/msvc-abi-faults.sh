#!/usr/bin/env bash
# Shows that the MSVC-ABI host test catches the mistakes it is there for:
# builds the Windows plugin and manager once per mistake (one edit to a copy
# of the sources), runs the MSVC-ABI host on them under Wine (beside the
# clang-built and beside the MinGW-built manager) and prints what it said.
# Fails if the host passes any of them. Not part of CI (about 40 s for all
# five here).
#   scripts/msvc-abi-faults.sh [name...]   (default: all)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
work=$root/build-abi-faults

# name | files (comma-separated) | sed expression. The MSVC-ABI host
# compiles include/host/ too: an edit there that is meant for the plugin
# only is made for GCC only.
faults=(
  "gcc-layout|include/host/rtc_av_plugin.h|s/^#if defined(_WIN32) \&\& !defined(_MSC_VER)$/#if 0/"
  "free-always|include/host/interface_impl.h|s/if (flags \& 1u) ::operator delete(self);/::operator delete(self);/"
  "free-never|include/host/interface_impl.h|s/if (flags \& 1u) ::operator delete(self);/(void)flags;/"
  "cdecl-member|include/host/rtc_av_plugin.h,src/CNRVAvPlugin.h|s/^class ICRTCAvPlugin {/#ifdef __MINGW32__\n#define FAULT_CC __attribute__((cdecl))\n#else\n#define FAULT_CC\n#endif\n&/; s/bool \( *\)checkInterface(uint32_t id)/bool FAULT_CC checkInterface(uint32_t id)/"
  "cdecl-dllmain|src/dllmain.cpp|s/BOOL APIENTRY DllMain/BOOL __cdecl DllMain/"
)

wanted=("$@")
mkdir -p "$work"
export WINEPREFIX=$work/wineprefix WINEDEBUG=-all
mkdir -p "$WINEPREFIX"
stop_wine() { wineserver -k 2>/dev/null || true; }
trap stop_wine EXIT
wineserver -p
wine cmd /c exit </dev/null >/dev/null 2>&1

status=0
for fault in "${faults[@]}"; do
  IFS='|' read -r name file edit <<<"$fault"
  if [ ${#wanted[@]} -gt 0 ] && [[ ! " ${wanted[*]} " == *" $name "* ]]; then continue; fi
  src=$work/$name/src
  rm -rf "$src"
  mkdir -p "$src"
  git ls-files -co --exclude-standard -z | xargs -0 cp --parents -t "$src"
  applied=1
  for f in ${file//,/ }; do
    before=$(md5sum <"$src/$f")
    sed -i "$edit" "$src/$f"
    [ "$(md5sum <"$src/$f")" != "$before" ] || applied=0
  done
  if [ $applied = 0 ]; then
    echo "=== $name: the edit no longer applies to $file" >&2
    status=1
    continue
  fi
  cmake -S "$src" -B "$work/$name/build" -DCMAKE_TOOLCHAIN_FILE="$src/cmake/mingw-i686.cmake" \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$work/$name/build" -j "$(nproc)" \
    --target msvc_abi_host msvc_abi_manager msvc_abi_portrait msvc_abi_plugin_copy >/dev/null
  echo "=== $name: $file, $edit"
  # Beside the clang-built manager, and beside our MinGW-built one.
  for folder in msvc_abi msvc_abi_mingw_manager; do
    echo "--- $name in $folder"
    if wine "$work/$name/build/$folder/msvc_abi_host.exe" </dev/null; then
      echo "=== $name: the MSVC-ABI host PASSED a broken build in $folder" >&2
      status=1
    else
      echo "=== $name: failed in $folder, as it must (exit $?)"
    fi
  done
done
exit $status
