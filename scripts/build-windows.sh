#!/usr/bin/env bash
# Cross-builds everything for Windows x64 with MinGW-w64 into build-windows/
# (override with QV_WINDOWS_BUILD_DIR); scripts/test-windows.sh runs the tests
# under Wine.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${QV_WINDOWS_BUILD_DIR:-$root/build-windows}
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_UNITY_BUILD="${QV_UNITY_BUILD:-ON}" \
  -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchains/mingw-w64-x86_64.cmake" \
  -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" -DQV_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" --parallel "$(nproc)"
