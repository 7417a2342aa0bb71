# What the soak scripts share, sourced after they set `build`: a scratch
# directory that goes away at the end (QV_SOAK_KEEP keeps it), the demo server
# on a free loopback port, and the engine running an example against it with
# its own runtime directory.
#   work, server_pid, engine_pid     set here
#   start_server                     (re)starts the demo server on the same port
#   pipeline_from EXAMPLE            the example with the server's endpoint
#   start_engine ENGINE_OPTIONS...   the engine in the background, in $work/run
work=$(mktemp -d)
server_pid=""
engine_pid=""
mkdir -m 700 "$work/xdg"
cleanup() {
  [ -n "$engine_pid" ] && kill "$engine_pid" 2>/dev/null || true
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null || true
  XDG_RUNTIME_DIR="$work/xdg" "$build/bin/qv-opcua-server" stop >/dev/null 2>&1 || true
  wait 2>/dev/null || true
  if [ -z "${QV_SOAK_KEEP:-}" ]; then rm -rf "$work"; else echo "work files kept in $work"; fi
}
trap cleanup EXIT

port=$(node -e 'const s=require("net").createServer();s.listen(0,"127.0.0.1",()=>{console.log(s.address().port);s.close()})')

start_server() {
  "$build/bin/qv-opcua-demo-server" --port "$port" >"$work/endpoint" 2>>"$work/server.log" &
  server_pid=$!
  for _ in $(seq 1 120); do
    [ -s "$work/endpoint" ] && return 0
    sleep 0.5
  done
  echo "the demo server printed no endpoint" >&2
  exit 1
}

pipeline_from() {
  sed "s|opc.tcp://127.0.0.1:4840/qv-demo|$(head -n 1 "$work/endpoint")|" "$1" \
    >"$work/pipeline.jsonld"
}

start_engine() {
  mkdir -p "$work/run"
  (
    cd "$work/run"
    exec env QV_ALLOW_DIRECT_ENGINE=1 XDG_RUNTIME_DIR="$work/xdg" \
      QV_OPCUA_SERVER_CMD="$build/bin/qv-opcua-server" QV_OPCUA_READER_TIMEOUT_SECONDS=5 \
      "$build/bin/qv_pipeline_v2" --pipeline "$work/pipeline.jsonld" \
      --steps "$build/plugins/standard_steps.jsonld" --plugins "$build/plugins" "$@"
  ) >"$work/engine.out" 2>"$work/engine.err" &
  engine_pid=$!
}
