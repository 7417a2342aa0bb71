#!/usr/bin/env bash
# A subscribed read of 10 nodes as the engine's OPC UA reader makes it (one
# qv-opcua-server read per execution, warm owner, live subscription), on all
# cores and on two (taskset -c 0,1 for the benchmark, the program, the owner,
# its worker and the demo server alike). Prints the median and 90th percentile
# of each run. Given an OLD_PROGRAM (a qv-opcua-server of an earlier build), the
# two are measured in turns, new then old, ROUNDS times, so machine noise falls
# on both alike; the owner is this build's in both.
#
#   bench/opcua_subscribed_read.sh [BUILD_DIR] [OLD_PROGRAM] [ROUNDS]   (defaults: build, none, 3)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
old=${2:-}
rounds=${3:-3}
bench="$build/bench/opcua_read_bench"
[ -x "$bench" ] || { echo "no $bench: build with Google Benchmark installed" >&2; exit 2; }
[ -z "$old" ] || [ -x "$old" ] || { echo "no program $old" >&2; exit 2; }

measure() {  # label, program (empty: this build's), taskset cpus (empty: all)
  local label=$1 program=$2 cpus=$3 out
  out=$(mktemp)
  local run=("$bench" --benchmark_filter=BM_EngineSubscribedRead --benchmark_format=json)
  [ -n "$cpus" ] && run=(taskset -c "$cpus" "${run[@]}")
  QV_OPCUA_SERVER_CMD="$program" "${run[@]}" >"$out" 2>/dev/null
  python3 - "$label" "$out" <<'PY'
import json, sys
b = json.load(open(sys.argv[2]))["benchmarks"][0]
print(f"{sys.argv[1]:<24} median {b['median_ms']:.3f} ms  p90 {b['p90_ms']:.3f} ms  ({b['iterations']} reads)")
PY
  rm -f "$out"
}

for round in $(seq "$rounds"); do
  for cpus in "" 0,1; do
    where=${cpus:+"2 cores"}
    where=${where:-"$(nproc) cores"}
    measure "new, $where" "" "$cpus"
    [ -n "$old" ] && measure "old, $where" "$old" "$cpus"
  done
done
