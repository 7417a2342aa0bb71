#!/usr/bin/env bash
# Makes the Debian package qv-pipeline_<version>_<arch>.deb from a build tree
# and prints its path on standard output (everything else goes to standard
# error). Installs what packaging needs first
# (scripts/install-deps.sh --package). A tree that is not there yet is built
# with the programs only (no tests, benchmarks or examples); a built tree is
# configured for the Debian layout (/usr/lib/<multiarch>), brought up to date
# and packaged as it is.
#   scripts/package.sh [build dir]   (default: $QV_BUILD_DIR or build/)
# The package lands in <build dir>/package/.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-${QV_BUILD_DIR:-$root/build}}
build=$(mkdir -p "$build" && cd "$build" && pwd)
out=$build/package
exec 3>&1 1>&2

"$root/scripts/install-deps.sh" --package
if [ ! -f "$build/CMakeCache.txt" ]; then
  QV_BUILD_DIR=$build QV_BUILD_TESTS=OFF QV_BUILD_BENCH=OFF "$root/scripts/build.sh"
fi

# The OPC UA scripts' npm packages as the package carries them: exactly as
# locked, without development-only packages, and no package's install script
# run on the build machine.
node_src=$root/qv_pipeline/opcua_server/node
node_pkg=$out/opcua-node
mkdir -p "$node_pkg"
if [ ! "$node_pkg/node_modules/.package-lock.json" -nt "$node_src/package-lock.json" ]; then
  cp "$node_src/package.json" "$node_src/package-lock.json" "$node_pkg/"
  (cd "$node_pkg" && npm ci --omit=dev --ignore-scripts --no-audit --no-fund)
fi

multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null || gcc -print-multiarch)
cmake -S "$root" -B "$build" -DCMAKE_INSTALL_LIBDIR="lib/$multiarch" \
  -DQV_OPCUA_NODE_MODULES="$node_pkg/node_modules" >/dev/null
cmake --build "$build" --parallel "$(nproc)"

rm -f "$out"/qv-pipeline_*.deb
(cd "$build" && cpack -G DEB -B "$out" >"$out/cpack.log") || {
  cat "$out/cpack.log" >&2
  exit 1
}
debs=("$out"/qv-pipeline_*.deb)
if [ ! -f "${debs[0]}" ]; then
  echo "cpack made no qv-pipeline_*.deb in $out" >&2
  exit 1
fi
echo "${debs[0]}" >&3
