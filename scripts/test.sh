#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test: the whole
# suite on the release build and again under AddressSanitizer +
# UndefinedBehaviorSanitizer (-O1), the executor and store tests under
# ThreadSanitizer, the fuzz targets briefly, the installed tree with an example
# plugin project, the Debian package (installed, used and purged), and the
# Windows build under Wine.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${QV_BUILD_DIR:-$root/build}
"$root/scripts/install-deps.sh"
"$root/scripts/format.sh" --check
# The release build users get (programs, plugins, examples, benchmarks), with
# the suite run against it; its installed tree and package are checked too.
QV_BUILD_DIR=$build QV_BUILD_TYPE=Release QV_BUILD_TESTS=ON "$root/scripts/build.sh"
# Layers: includes only of linked folders, no two libraries on each other, OS headers only in platform/.
"$root/scripts/check-includes.sh" "$build"
ctest --test-dir "$build" --output-on-failure --parallel "$(nproc)" --timeout 600
"$root/scripts/check-package.sh" "$build"
# The Debian package made from the same tree: installed, used and purged.
"$root/scripts/check-deb.sh" "$build"
QV_BUILD_DIR=$build "$root/scripts/sanitize.sh" address
QV_BUILD_DIR=$build "$root/scripts/sanitize.sh" thread
"$root/scripts/fuzz.sh" --ci
"$root/scripts/test-windows.sh"
