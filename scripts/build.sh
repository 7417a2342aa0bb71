#!/usr/bin/env bash
# Configures and builds everything into build/ (override with QV_BUILD_DIR);
# QV_BUILD_TESTS=OFF leaves the test programs out, QV_BUILD_BENCH=OFF the benchmarks.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${QV_BUILD_DIR:-$root/build}
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQV_BUILD_TESTS="${QV_BUILD_TESTS:-ON}" -DQV_BUILD_BENCH="${QV_BUILD_BENCH:-ON}" >/dev/null
cmake --build "$build" --parallel "$(nproc)"
