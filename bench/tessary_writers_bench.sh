#!/usr/bin/env bash
# Several engines writing one partition of the store at once, and
# qv-tessary compact running beside them (Linux; run by hand, not in CI).
#
#   bench/tessary_writers_bench.sh [BUILD_DIR] writers [ENGINES ITERATIONS ROUNDS]
#       ENGINES engines (default 6) started together, each ITERATIONS
#       iterations (4000) at --interval 0 into one partition, ROUNDS times (5):
#       every write must succeed and DuckDB must count exactly their rows.
#   bench/tessary_writers_bench.sh [BUILD_DIR] compact [ENGINES INTERVAL SECONDS [FILL]]
#       ENGINES engines (default 3) at --interval INTERVAL (0) write for
#       SECONDS (20), then qv-tessary compact runs beside them: prints how
#       long it took, the rows it rewrote per row stored and the most files
#       the partition held while it ran. With FILL, three engines at
#       --interval 0 first fill the partition for FILL seconds.
#
# Each engine runs the built-in sink behind a source that emits six members
# (the test plugin builtin_feed). Exit 1 when a check fails.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
mode=${2:-writers}

work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  if [ -n "${QV_BENCH_KEEP:-}" ]; then echo "work files kept in $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT

mkdir -p "$work/plugins"
cp "$build/test_plugins/builtin_feed.so" "$work/plugins/"
cat >"$work/pipeline.jsonld" <<EOF
{
  "@context": {"qv": "https://w3id.org/qv/qv#"},
  "@graph": [{
    "@id": "urn:qv:bench:writers",
    "@type": "qv:ProcessingPipeline",
    "qv:hasNode": [
      {"@id": "src", "qv:nodeDefinition": {"@id": "qv:test/builtin/TextSource"},
       "qv:hasParameter": [{"qv:parameterName": "text", "qv:parameterValue":
         "{\"count\": 10, \"nan_count\": 0, \"mean\": 21.5, \"min\": 21.0, \"max\": 22.0, \"stddev\": 0.25}"}]},
      {"@id": "store", "qv:nodeDefinition": {"@id": "qv:basic-sinks/TessaryParquetSinkStep"},
       "qv:hasParameter": [{"qv:parameterName": "pipelineId", "qv:parameterValue": "bench"},
                           {"qv:parameterName": "workspaceRoot", "qv:parameterValue": "$work/ws"}]},
      {"@id": "rec", "qv:nodeDefinition": {"@id": "qv:test/builtin/TextRecorder"},
       "qv:hasParameter": [{"qv:parameterName": "path", "qv:parameterValue": "/dev/null"}]}
    ],
    "qv:hasConnection": [
      {"qv:sourceNode": "src", "qv:sourcePortKey": "data", "qv:targetNode": "store", "qv:targetPortKey": "data"},
      {"qv:sourceNode": "store", "qv:sourcePortKey": "status_port", "qv:targetNode": "rec", "qv:targetPortKey": "in"}
    ]
  }]
}
EOF

# engine OUT ARGS...: one engine in the background, its pid in $pids.
engine() {
  local out=$1
  shift
  QV_ALLOW_DIRECT_ENGINE=1 "$build/bin/qv_pipeline_v2" --pipeline "$work/pipeline.jsonld" \
    --steps "$build/plugins/standard_steps.jsonld" \
    --steps "$root/tests/plugins/test_plugins/builtin_feed.jsonld" --plugins "$work/plugins" \
    --on-iteration-failure continue "$@" >"$out.out" 2>"$out.err" &
  pids+=($!)
}

# While engines merge, a file DuckDB listed may be gone when it opens it
# (the store's README says why): the query is then run again.
duckdb_rows() {
  local out
  for _ in 1 2 3 4 5; do
    if out=$(cd "$root/tests/duckdb" && node query.mjs \
      "SELECT count(*)::VARCHAR AS n FROM read_parquet('$work/ws/bench/**/*.parquet')" 2>&1); then
      echo "$out" | sed 's/.*"n":"\([0-9]*\)".*/\1/'
      return 0
    fi
  done
  echo "$out" >&2
  return 1
}

partition() { ls -d "$work"/ws/bench/date=* | tail -n 1; }

if [ "$mode" = writers ]; then
  engines=${3:-6}
  iterations=${4:-4000}
  rounds=${5:-5}
  status=0
  for round in $(seq 1 "$rounds"); do
    rm -rf "$work/ws"
    pids=()
    start=$(date +%s.%N)
    for e in $(seq 1 "$engines"); do engine "$work/e$e" --iterations "$iterations" --interval 0; done
    codes=()
    for pid in "${pids[@]}"; do
      code=0
      wait "$pid" || code=$?
      codes+=("$code")
    done
    pids=()
    seconds=$(echo "$(date +%s.%N) - $start" | bc)
    failed=$(cat "$work"/e*.err | grep -c "tessary sink write failed" || true)
    expected=$(((engines * iterations - failed) * 6))
    counted=$(duckdb_rows)
    files=$(find "$(partition)" -name '*.parquet' | wc -l)
    echo "round $round: exit codes ${codes[*]}; $failed failed writes; DuckDB counts $counted rows," \
      "expected $expected; $files files; ${seconds}s"
    if [ "$failed" != 0 ] || [ "$counted" != "$expected" ] || [[ " ${codes[*]} " =~ [^0\ ] ]]; then
      status=1
      grep -h "failed" "$work"/e*.err | head -n 5
    fi
  done
  exit "$status"
fi

if [ "$mode" = compact ]; then
  engines=${3:-3}
  interval=${4:-0}
  seconds=${5:-20}
  fill=${6:-0}
  if [ "$fill" != 0 ]; then
    # A partition of many rows first, as a day written at a high rate leaves.
    for e in 1 2 3; do engine "$work/fill$e" --iterations 1000000000 --interval 0; done
    sleep "$fill"
    for pid in "${pids[@]}"; do kill -INT "$pid" 2>/dev/null || true; done
    for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
    pids=()
  fi
  # A duration needs an interval above zero; the run is stopped anyway.
  run=(--duration 1000000)
  [ "$(echo "$interval > 0" | bc)" = 1 ] || run=(--iterations 1000000000)
  for e in $(seq 1 "$engines"); do engine "$work/e$e" "${run[@]}" --interval "$interval"; done
  sleep "$seconds"
  before=$(duckdb_rows)
  files_before=$(find "$(partition)" -maxdepth 1 -name '*.parquet' | wc -l)
  (
    while true; do
      find "$(partition)" -maxdepth 1 -name '*.parquet' | wc -l
      sleep 0.05
    done
  ) >"$work/counts" &
  sampler=$!
  start=$(date +%s.%N)
  "$build/bin/qv-tessary" compact "$work/ws" bench >"$work/compact.out" 2>"$work/compact.err" || {
    echo "compact failed:"
    cat "$work/compact.err"
    exit 1
  }
  took=$(echo "$(date +%s.%N) - $start" | bc)
  kill "$sampler"
  wait "$sampler" 2>/dev/null || true
  most=$(sort -n "$work/counts" | tail -n 1)
  # A second compaction a little later finds the first one's large file and
  # what the engines wrote since.
  sleep 5
  start=$(date +%s.%N)
  "$build/bin/qv-tessary" compact "$work/ws" bench >"$work/again.out" 2>&1 || true
  again=$(echo "$(date +%s.%N) - $start" | bc)
  for pid in "${pids[@]}"; do kill -INT "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  pids=()
  after=$(duckdb_rows)
  rewritten=$(sed -n 's/.*(\([0-9]*\) rows).*/\1/p' "$work/compact.out")
  rewritten=${rewritten:-0}
  failed=$(cat "$work"/e*.err | grep -c "tessary sink write failed" || true)
  echo "$engines engines at --interval $interval for ${seconds}s: $before rows stored when compact began" \
    "in $files_before files"
  echo "compact: ${took}s; $(cat "$work/compact.out")"
  echo "rows rewritten per row stored: $(echo "scale=3; $rewritten / $before" | bc)"
  echo "most files in the partition while it ran: $most; failed writes: $failed; rows at the end: $after"
  echo "compact 5 s later: ${again}s; $(cat "$work/again.out")"
  [ "$failed" = 0 ]
  exit
fi
echo "unknown mode: $mode (writers or compact)" >&2
exit 2
