#!/usr/bin/env bash
# Installs what the demo needs, builds only the programs it runs (in build-demo/,
# without tests, benchmarks or examples), starts the OPC UA demo server on a
# free loopback port, runs the demo pipeline (examples/opcua_demo.jsonld)
# against it for a few iterations and shows what the store received. The demo
# server and the OPC UA session owner are stopped on exit, also after a failure
# or ^C.
#   QV_DEMO_BUILD_DIR   build tree (default build-demo/)
#   QV_DEMO_ITERATIONS  pipeline iterations, one second apart (default 6)
#   QV_DEMO_JOBS        parallel compile jobs (default: cores, fewer if memory is short)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${QV_DEMO_BUILD_DIR:-$root/build-demo}
iterations=${QV_DEMO_ITERATIONS:-6}

# Everything the demo runs; the build makes these and what they need, nothing else.
demo_targets=(qv_pipeline_v2 qv_tessary_native qv_standard_steps qv_standard_catalog
  qv-opcua-server qv-opcua-demo-server qv-tessary)

stage_count=7
stage_number=0
stage_started=$SECONDS
demo_started=$SECONDS
stage() {
  if [ "$stage_number" -gt 0 ]; then
    echo "    ($((SECONDS - stage_started)) s)"
  fi
  stage_number=$((stage_number + 1))
  stage_started=$SECONDS
  echo
  echo "==> [$stage_number/$stage_count] $*"
}

# One compile job per core, as long as each can have about 1 GB of memory.
build_jobs() {
  local cores memory_kb by_memory
  cores=$(nproc)
  memory_kb=$(awk '/^MemAvailable:/ {print $2}' /proc/meminfo 2>/dev/null || echo 0)
  by_memory=$((memory_kb / 1000000))
  if [ "$by_memory" -lt 1 ]; then by_memory=1; fi
  if [ "$by_memory" -lt "$cores" ]; then echo "$by_memory"; else echo "$cores"; fi
}

work=$(mktemp -d)
npm_pid=""
server_pid=""
cleanup() {
  if [ -n "$npm_pid" ]; then
    kill -- "-$npm_pid" 2>/dev/null || true
    wait "$npm_pid" 2>/dev/null || true
  fi
  if [ -n "$server_pid" ]; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  # The reader's resident session owner would otherwise idle on for minutes.
  "$build/bin/qv-opcua-server" stop >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

stage "Installing what is missing (Debian packages)"
"$root/scripts/install-deps.sh" --demo --no-npm

# The npm packages download while the programs compile; a process group of
# their own lets a failure or ^C end them all.
echo "npm packages are installed in the background meanwhile"
setsid "$root/scripts/install-deps.sh" --npm-only >"$work/npm.log" 2>&1 &
npm_pid=$!

stage "Configuring $build"
# Optimised without debugging information, which costs a fifth of the compile time.
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_UNITY_BUILD="${QV_UNITY_BUILD:-ON}" \
  -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" \
  -DQV_BUILD_TESTS=OFF -DQV_BUILD_BENCH=OFF -DQV_BUILD_EXAMPLES=OFF >/dev/null

jobs=${QV_DEMO_JOBS:-$(build_jobs)}
stage "Building ${demo_targets[*]} ($jobs parallel jobs)"
# Ninja's [done/total] counter is the build's progress.
cmake --build "$build" --parallel "$jobs" --target "${demo_targets[@]}"

stage "Waiting for the npm packages (OPC UA scripts, DuckDB reader)"
npm_status=0
wait "$npm_pid" || npm_status=$?
npm_pid=""
cat "$work/npm.log"
if [ "$npm_status" -ne 0 ]; then
  echo "Installing the npm packages failed (exit $npm_status)." >&2
  exit 1
fi

stage "Running the demo pipeline against the OPC UA demo server"
"$build/bin/qv-opcua-demo-server" --port 0 >"$work/endpoint" 2>"$work/server.log" &
server_pid=$!
endpoint=""
for _ in $(seq 1 120); do
  endpoint=$(head -n 1 "$work/endpoint" 2>/dev/null || true)
  [ -n "$endpoint" ] && break
  if ! kill -0 "$server_pid" 2>/dev/null; then
    echo "The OPC UA demo server ended before printing its endpoint:" >&2
    cat "$work/server.log" >&2
    exit 1
  fi
  sleep 0.5
done
if [ -z "$endpoint" ]; then
  echo "The OPC UA demo server printed no endpoint within 60 s." >&2
  exit 1
fi
echo "OPC UA demo server: $endpoint"

# The pipeline names the demo server's default endpoint; point it at this one.
sed "s|opc.tcp://127.0.0.1:4840/qv-demo|$endpoint|" "$root/examples/opcua_demo.jsonld" \
  >"$work/pipeline.jsonld"

# The store's workspace is relative to the engine's working directory:
# build-demo/demo/workspace.
demo_dir=$build/demo
rm -rf "$demo_dir/workspace/opcua-demo"
mkdir -p "$demo_dir"
(
  cd "$demo_dir"
  # The first read starts the session owner and Node.js; give it time.
  QV_ALLOW_DIRECT_ENGINE=1 QV_OPCUA_SERVER_CMD="$build/bin/qv-opcua-server" \
    QV_OPCUA_READER_TIMEOUT_SECONDS=10 \
    "$build/bin/qv_pipeline_v2" --pipeline "$work/pipeline.jsonld" \
    --steps "$build/plugins/standard_steps.jsonld" --plugins "$build/plugins" \
    --iterations "$iterations" --interval 1 --debug
)

stage "Listing and checking the store (qv-tessary)"
"$build/bin/qv-tessary" ls "$demo_dir/workspace" opcua-demo
"$build/bin/qv-tessary" verify "$demo_dir/workspace" opcua-demo

stage "Reading back what the store received (DuckDB)"
parts="$demo_dir/workspace/opcua-demo/**/*.parquet"
echo "Stored under $demo_dir/workspace/opcua-demo (one Parquet file per full window, merged as they gather):"
node "$root/tests/duckdb/query.mjs" \
  "SELECT count(DISTINCT filename) AS files, count(*) AS rows FROM read_parquet('$parts', filename = true)"
echo "Statistics of the last window:"
node "$root/tests/duckdb/query.mjs" \
  "SELECT name, value FROM read_parquet('$parts') WHERE run_time = (SELECT max(run_time) FROM read_parquet('$parts')) ORDER BY name"

echo "    ($((SECONDS - stage_started)) s)"
echo
echo "Demo finished in $((SECONDS - demo_started)) s."
