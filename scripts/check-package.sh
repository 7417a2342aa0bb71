#!/usr/bin/env bash
# Installs a built tree into a temporary prefix, builds examples/plugin-project
# against the installed package, and runs the installed engine on the
# example's pipeline with the plugin it built, and the store tool installed
# beside it. Fails on any non-zero exit.
# Usage: scripts/check-package.sh [build dir]   (default: $QV_BUILD_DIR or build/)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-${QV_BUILD_DIR:-$root/build}}
example=$root/examples/plugin-project

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
prefix=$tmp/prefix

cmake --install "$build" --prefix "$prefix" >/dev/null
cmake -S "$example" -B "$tmp/example-build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$tmp/example-build" >/dev/null

plugins=$tmp/plugins
mkdir -p "$plugins"
cp "$tmp/example-build/my_steps.so" "$plugins/"
QV_ALLOW_DIRECT_ENGINE=1 "$prefix/bin/qv_pipeline_v2" \
  --pipeline "$example/pipeline.jsonld" \
  --steps "$example/my_steps.jsonld" \
  --plugins "$plugins" >/dev/null
# The operators' store tool is installed beside the engine.
"$prefix/bin/qv-tessary" --help >/dev/null
echo "package check: the example plugin project builds against the installed package and runs"
