#!/usr/bin/env bash
# Installs what is missing, builds, and runs the engine on the example pipeline.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${QV_BUILD_DIR:-$root/build}
"$root/scripts/install-deps.sh"
QV_BUILD_DIR=$build "$root/scripts/build.sh"
QV_ALLOW_DIRECT_ENGINE=1 "$build/bin/qv_pipeline_v2" \
  --pipeline "$root/examples/pipeline.jsonld" \
  --plugins "$build/examples/plugins" \
  --debug
