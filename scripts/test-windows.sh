#!/usr/bin/env bash
# Cross-builds for Windows x64 (scripts/build-windows.sh) and runs the whole
# test suite under Wine through CTest, which starts every test program with
# scripts/wine-run.sh.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${QV_WINDOWS_BUILD_DIR:-$root/build-windows}
# A new Wine prefix takes a few seconds and prints its own notes: make it
# before the build runs test programs to list their tests.
"$root/scripts/wine-run.sh" cmd /c exit >/dev/null 2>&1 || true
QV_WINDOWS_BUILD_DIR=$build "$root/scripts/build-windows.sh"
# Most of a test's time under Wine is process start-up, not work: run twice as
# many at once as there are cores.
# Wine's console hosts of killed test children may linger: end them with the
# prefix's server, whatever the tests gave.
trap 'WINEPREFIX=${WINEPREFIX:-${QV_WINEPREFIX:-$HOME/.wine-qv}} wineserver -k >/dev/null 2>&1 || true' EXIT
ctest --test-dir "$build" --output-on-failure --parallel "$(($(nproc) * 2))" --timeout 300
