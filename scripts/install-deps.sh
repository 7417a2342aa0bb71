#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need (skips what is there).
set -euo pipefail

packages=(cmake ninja-build g++ nlohmann-json3-dev libgtest-dev libgmock-dev libbenchmark-dev
  libzstd-dev libopenblas-dev libtbb-dev clang-format
  clang-16 libclang-rt-16-dev
  g++-mingw-w64-x86-64-posix googletest wine64 graphviz)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# Node.js runs the OPC UA session worker and demo server; a node already on PATH is kept.
command -v node >/dev/null 2>&1 || missing+=(nodejs)
command -v npm >/dev/null 2>&1 || missing+=(npm)

if [ ${#missing[@]} -ne 0 ]; then
  sudo_cmd=()
  if [ "$(id -u)" -ne 0 ]; then
    sudo_cmd=(sudo)
  fi
  echo "Installing: ${missing[*]}"
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq "${missing[@]}"
fi

# The OPC UA scripts' npm packages, exactly as locked; skipped while up to date.
opcua_node="$(cd "$(dirname "$0")/.." && pwd)/qv_pipeline/opcua_server/node"
if [ ! "$opcua_node/node_modules/.package-lock.json" -nt "$opcua_node/package-lock.json" ]; then
  (cd "$opcua_node" && npm ci --no-audit --no-fund)
fi

# DuckDB for the store tests, which read every Parquet file back with it.
duckdb_dir="$(cd "$(dirname "$0")/.." && pwd)/tests/duckdb"
if [ -f "$duckdb_dir/package-lock.json" ] &&
  [ ! "$duckdb_dir/node_modules/.package-lock.json" -nt "$duckdb_dir/package-lock.json" ]; then
  (cd "$duckdb_dir" && npm ci --no-audit --no-fund)
fi
