#!/usr/bin/env bash
# Installs what is missing, builds, starts the OPC UA demo server on a free
# loopback port, runs the demo pipeline (examples/opcua_demo.jsonld) against it
# for a few iterations and shows what the store received. The demo server and
# the OPC UA session owner are stopped on exit, also after a failure or ^C.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${QV_BUILD_DIR:-$root/build}
iterations=${QV_DEMO_ITERATIONS:-6}

"$root/scripts/install-deps.sh"
QV_BUILD_DIR=$build "$root/scripts/build.sh"

work=$(mktemp -d)
server_pid=""
cleanup() {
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

# The store's workspace is relative to the engine's directory: build/demo/workspace.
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

parts="$demo_dir/workspace/opcua-demo/**/*.parquet"
echo
echo "The store as qv-tessary sees it:"
"$build/bin/qv-tessary" ls "$demo_dir/workspace" opcua-demo
"$build/bin/qv-tessary" verify "$demo_dir/workspace" opcua-demo
echo
echo "Stored under $demo_dir/workspace/opcua-demo (one Parquet file per full window, merged as they gather):"
node "$root/tests/duckdb/query.mjs" \
  "SELECT count(DISTINCT filename) AS files, count(*) AS rows FROM read_parquet('$parts', filename = true)"
echo "Statistics of the last window:"
node "$root/tests/duckdb/query.mjs" \
  "SELECT name, value FROM read_parquet('$parts') WHERE run_time = (SELECT max(run_time) FROM read_parquet('$parts')) ORDER BY name"
