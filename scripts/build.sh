#!/usr/bin/env bash
# Configures and builds everything into build/ (override with QV_BUILD_DIR);
# QV_BUILD_TESTS=OFF leaves the test programs out, QV_BUILD_BENCH=OFF the benchmarks;
# QV_BUILD_TYPE=Release builds with exactly the release flags (-O2 -DNDEBUG,
# no debug information) instead of RelWithDebInfo; QV_UNITY_BUILD=OFF compiles
# the product file by file (quicker to rebuild after a change to one file).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${QV_BUILD_DIR:-$root/build}
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_UNITY_BUILD="${QV_UNITY_BUILD:-ON}" \
  -DCMAKE_BUILD_TYPE="${QV_BUILD_TYPE:-RelWithDebInfo}" \
  -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" -DCMAKE_C_FLAGS_RELEASE="-O2 -DNDEBUG" \
  -DQV_BUILD_TESTS="${QV_BUILD_TESTS:-ON}" -DQV_BUILD_BENCH="${QV_BUILD_BENCH:-ON}" >/dev/null
cmake --build "$build" --parallel "$(nproc)"
