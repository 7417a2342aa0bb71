#!/usr/bin/env bash
# The subscription example as a plant runs it: the pipeline iterates once a
# second for MINUTES while the demo server (20 Hz counter) is killed and
# restarted twice. Checks that no counter sample is stored twice, that the
# stored values follow on one another within each life of the server, and
# that the two gaps are stored; prints the figures. Not part of CI (it takes
# minutes); the suite runs a short version (tests/opcua_server/subscription_test.cpp).
#
#   scripts/opcua-subscription-soak.sh [BUILD_DIR] [MINUTES]   (defaults: build, 5)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
minutes=${2:-5}
seconds=$((minutes * 60))

# shellcheck source=scripts/soak-common.sh
. "$root/scripts/soak-common.sh"

start_server
pipeline_from "$root/examples/opcua_subscribe.jsonld"
start_engine --iterations "$seconds" --interval 1 --on-iteration-failure continue

SECONDS=0
for restart in 1 2; do
  while [ "$SECONDS" -lt $((seconds * restart / 3)) ]; do sleep 1; done
  kill -KILL "$server_pid"
  wait "$server_pid" 2>/dev/null || true
  echo "$SECONDS s: demo server killed"
  sleep 3
  start_server
  echo "$SECONDS s: demo server restarted"
done
wait "$engine_pid" || true
engine_pid=""
echo "engine: $(tail -n 1 "$work/engine.err" 2>/dev/null || true)"

files="read_parquet('$work/run/workspace/opcua-subscribe/**/*.parquet')"
query() { node "$root/tests/duckdb/query.mjs" "$1"; }
echo "counter samples stored twice:"
twice=$(query "SELECT count(*)::INTEGER AS n FROM (SELECT value, source_time FROM $files WHERE name = 'counter' GROUP BY ALL HAVING count(*) > 1)")
echo "  $twice"
echo "lives of the server (stored values, first, last):"
lives=$(query "SELECT life, count(*)::INTEGER AS n, min(value)::INTEGER AS low, max(value)::INTEGER AS high, min(source_time)::VARCHAR AS first, max(source_time)::VARCHAR AS last FROM (SELECT value, source_time, sum(CASE WHEN value < prev THEN 1 ELSE 0 END) OVER (ORDER BY source_time) AS life FROM (SELECT value, source_time, lag(value) OVER (ORDER BY source_time) AS prev FROM $files WHERE name = 'counter')) GROUP BY life ORDER BY life")
echo "  $lives"
echo "gaps stored:"
gaps=$(query "SELECT source_time::VARCHAR AS since, value_text FROM $files WHERE name = 'counter.gap' ORDER BY source_time")
echo "  $gaps"
echo "sine samples: $(query "SELECT count(*)::INTEGER AS n FROM $files WHERE name = 'sine'")"

node -e '
const [twice, lives, gaps] = process.argv.slice(1).map((t) => JSON.parse(t));
let ok = true;
if (twice[0].n !== 0) { console.log("FAIL: samples stored twice"); ok = false; }
if (lives.length !== 3) { console.log(`FAIL: ${lives.length} lives of the server, not 3`); ok = false; }
for (const life of lives) {
  if (life.n !== life.high - life.low + 1) { console.log(`FAIL: values missing in life ${life.life}`); ok = false; }
}
if (gaps.length !== 2) { console.log(`FAIL: ${gaps.length} gaps stored, not 2`); ok = false; }
console.log(ok ? "all checks passed" : "some checks failed");
process.exit(ok ? 0 : 1);
' "$twice" "$lives" "$gaps"
