#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need (skips what is there)
# and the npm packages of the OPC UA scripts and the DuckDB reader.
#   scripts/install-deps.sh [--demo|--package] [--no-npm|--npm-only]
# Without an option everything: tests, sanitizers, Windows, packaging.
#   --demo      only what scripts/demo.sh builds and runs
#   --package   what scripts/package.sh needs
#   --no-npm    the Debian packages only
#   --npm-only  the npm packages only
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
profile=all
apt=yes
npm=yes
for option in "$@"; do
  case "$option" in
    --demo | --package) profile=$option ;;
    --no-npm) npm=no ;;
    --npm-only) apt=no ;;
    *)
      echo "usage: install-deps.sh [--demo|--package] [--no-npm|--npm-only]" >&2
      exit 2
      ;;
  esac
done

# The programs' build: compiler, CMake, the JSON library and zstd for the store.
packages=(cmake ninja-build g++ nlohmann-json3-dev libzstd-dev)
# libcurl and OpenSSL's MD5 for the store tool's push.
packages+=(libcurl4-openssl-dev libssl-dev)
# The engine's metrics endpoint ("--metrics-listen").
packages+=(libcpp-httplib-dev)
# The tools cpack's Debian generator runs (dpkg-shlibdeps, file).
packaging=(dpkg-dev file)
# A newcomer's first run fetches no more than it needs.
apt_options=(--no-install-recommends)
case "$profile" in
  --demo) ;;
  --package) packages+=("${packaging[@]}") ;;
  all)
    apt_options=()
    # The format check's clang-format, by the one version whose layout .clang-format
    # is tuned for (scripts/format.sh refuses another).
    packages+=(libgtest-dev libgmock-dev libbenchmark-dev libopenblas-dev libtbb-dev clang-format-14
      clang-16 libclang-rt-16-dev libomp-16-dev
      g++-mingw-w64-x86-64-posix googletest wine64 graphviz
      "${packaging[@]}" lintian)
    # The service tests: a real Prometheus scrapes the engine, node_exporter reads its file.
    packages+=(prometheus prometheus-node-exporter)
    ;;
esac

missing=()
if [ "$apt" = no ]; then packages=(); fi
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# Node.js runs the OPC UA session worker and demo server; a node already on PATH is kept.
if [ "$apt" = yes ]; then
  command -v node >/dev/null 2>&1 || missing+=(nodejs)
  command -v npm >/dev/null 2>&1 || missing+=(npm)
fi

if [ ${#missing[@]} -ne 0 ]; then
  sudo_cmd=()
  if [ "$(id -u)" -ne 0 ]; then
    sudo_cmd=(sudo)
  fi
  echo "Installing: ${missing[*]}"
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq "${apt_options[@]}" \
    "${missing[@]}"
fi

# The object storage tests: OpenStack Swift with its S3 API as the server, and
# Debian's own awscli and boto3 as independent clients. Without the
# recommends, which would pull in a whole OpenStack client set.
if [ "$apt" = yes ] && [ "$profile" = all ]; then
  s3=(swift swift-proxy swift-account swift-container swift-object memcached
    awscli python3-boto3)
  s3_missing=()
  for p in "${s3[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || s3_missing+=("$p")
  done
  if [ ${#s3_missing[@]} -ne 0 ]; then
    sudo_cmd=()
    if [ "$(id -u)" -ne 0 ]; then
      sudo_cmd=(sudo)
    fi
    echo "Installing: ${s3_missing[*]}"
    "${sudo_cmd[@]}" apt-get update -qq
    DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends \
      "${s3_missing[@]}"
  fi
fi

# Debian 12's own Node.js is 18, while the OPC UA programs need 20 or later:
# say so now, with the way out, rather than let the first read fail.
if command -v node >/dev/null 2>&1; then
  node_major=$(node -p 'process.versions.node.split(".")[0]' 2>/dev/null || echo 0)
  if [ "${node_major:-0}" -lt 20 ]; then
    echo "install-deps: Node.js $(node --version 2>/dev/null) is older than 20, which the OPC UA" \
      "programs need (Debian 12 ships 18). Install Node.js 20 or later (NodeSource's" \
      "packages, https://deb.nodesource.com, or nodejs.org) first on PATH, or point" \
      "QV_OPCUA_NODE at its node program, and run this script again." >&2
  fi
fi

# npm ci in a directory unless its node_modules is newer than its lock file.
npm_ci() {
  local dir=$1
  if [ ! "$dir/node_modules/.package-lock.json" -nt "$dir/package-lock.json" ]; then
    echo "npm packages for ${dir#"$root"/}"
    (cd "$dir" && npm ci --no-audit --no-fund)
  fi
}

if [ "$npm" = no ]; then exit 0; fi
# The OPC UA scripts' npm packages, exactly as locked.
npm_ci "$root/qv_pipeline/opcua_server/node"
# DuckDB, the independent reader the store tests and the demo read Parquet with.
npm_ci "$root/tests/duckdb"
# Polars, which the object storage tests read the pushed files with from the bucket.
npm_ci "$root/tests/s3/polars"
