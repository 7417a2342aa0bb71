#!/usr/bin/env bash
# Long unattended run of the demo pipeline while its OPC UA server is killed and
# restarted, and the session owner once: the run must go on, every successful
# iteration's window must be stored exactly once, and memory must stay flat.
#
#   scripts/soak.sh [BUILD_DIR] [MINUTES]     (defaults: build, 30)
#
# Prints the engine's memory and descriptors over time, the restarts, and the
# store's counts checked against the engine's own tally. Exit 1 when a check fails.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
minutes=${2:-30}
restarts=5
seconds=$((minutes * 60))

# shellcheck source=scripts/soak-common.sh
. "$root/scripts/soak-common.sh"
opcua_dir="$work/xdg/qv-opcua"

start_server
pipeline_from "$root/examples/opcua_demo.jsonld"
# The run is planned longer than the soak; a stop request ends it, as an
# operator's would.
start_engine --duration $((seconds * 2)) --interval 0.1 --on-iteration-failure continue

sample() {
  local rss fds
  rss=$(awk '/^VmRSS:/ {print $2}' "/proc/$engine_pid/status" 2>/dev/null || echo "?")
  fds=$(ls "/proc/$engine_pid/fd" 2>/dev/null | wc -l)
  printf '%6d s  engine rss %s kB  fds %s  store files %s\n' "$SECONDS" "$rss" "$fds" \
    "$(find "$work/run/workspace" -name '*.parquet' 2>/dev/null | wc -l)"
}

owner_pid() { pgrep -f "qv-opcua-server owner --dir $opcua_dir" | head -n 1; }

SECONDS=0
gap=$((seconds / (restarts + 1)))
next_restart=$gap
restarted=0
owner_killed=0
next_sample=0
while [ "$SECONDS" -lt "$seconds" ]; do
  if ! kill -0 "$engine_pid" 2>/dev/null; then
    echo "the engine ended early:" >&2
    tail -n 20 "$work/engine.err" >&2
    exit 1
  fi
  if [ "$SECONDS" -ge "$next_sample" ]; then
    sample
    next_sample=$((next_sample + 60))
  fi
  if [ "$restarted" -lt "$restarts" ] && [ "$SECONDS" -ge "$next_restart" ]; then
    kill -KILL "$server_pid"
    wait "$server_pid" 2>/dev/null || true
    sleep 3
    start_server
    restarted=$((restarted + 1))
    next_restart=$((next_restart + gap))
    echo "$SECONDS s: server killed and restarted ($restarted of $restarts)"
  fi
  if [ "$owner_killed" -eq 0 ] && [ "$SECONDS" -ge $((gap / 2)) ]; then
    pid=$(owner_pid || true)
    if [ -n "$pid" ]; then
      kill -KILL "$pid"
      owner_killed=1
      echo "$SECONDS s: session owner $pid killed"
    fi
  fi
  sleep 1
done
sample

kill -TERM "$engine_pid"
status=0
wait "$engine_pid" || status=$?
engine_pid=""
echo "engine exit status $status; its last lines:"
tail -n 3 "$work/engine.err"

finished=$(sed -n 's/^stopped after iteration \([0-9]*\) of .*/\1/p' "$work/engine.err" | tail -n 1)
failed=$(sed -n 's/^\([0-9]*\) of [0-9]* iterations failed$/\1/p' "$work/engine.err" | tail -n 1)
failed=${failed:-0}
succeeded=$((finished - failed))
# The 3-sample window is full from the third successful iteration on.
expected_windows=$((succeeded - 2))

parts="$work/run/workspace/opcua-demo/**/*.parquet"
counts=$(node "$root/tests/duckdb/query.mjs" \
  "SELECT count(*) AS rows, count(DISTINCT run_time) AS windows,
          count(DISTINCT (run_time, name)) AS distinct_rows,
          count(DISTINCT filename) AS files
   FROM read_parquet('$parts', filename = true)")
echo "iterations finished $finished, failed $failed, succeeded $succeeded, windows expected $expected_windows"
echo "store: $counts"
rows=$(echo "$counts" | grep -o '[0-9]\+' | sed -n 1p)
windows=$(echo "$counts" | grep -o '[0-9]\+' | sed -n 2p)
distinct=$(echo "$counts" | grep -o '[0-9]\+' | sed -n 3p)
ok=1
[ "$rows" = "$distinct" ] || { echo "FAIL: some rows are stored twice" >&2; ok=0; }
[ "$windows" = "$expected_windows" ] || { echo "FAIL: $windows windows stored, $expected_windows expected" >&2; ok=0; }
[ "$restarted" -eq "$restarts" ] && [ "$owner_killed" -eq 1 ] || { echo "FAIL: not every restart happened" >&2; ok=0; }
[ "$ok" -eq 1 ] && echo "soak passed" || exit 1
