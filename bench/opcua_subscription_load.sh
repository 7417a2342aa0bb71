#!/usr/bin/env bash
# The session owner under a subscription load: ITEMS monitored items sampling
# every 100 ms on node-opcua's own server (tests/opcua_server/namespace_server.mjs,
# each variable changing every 100 ms), read with their samples once a second
# as a pipeline does, for MINUTES. Prints the owner's and its worker's memory
# (RSS) and CPU share over time; memory should stay flat.
#
#   bench/opcua_subscription_load.sh [BUILD_DIR] [MINUTES] [ITEMS]   (defaults: build, 10, 1000)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
minutes=${2:-10}
items=${3:-1000}
seconds=$((minutes * 60))
work=$(mktemp -d)
server_pid=""
mkdir -m 700 "$work/xdg"
program="$build/bin/qv-opcua-server"
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null || true
  XDG_RUNTIME_DIR="$work/xdg" "$program" stop >/dev/null 2>&1 || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

node "$root/tests/opcua_server/namespace_server.mjs" \
  --modules "$build/share/qv-pipeline/opcua/node_modules" --pki "$work/pki" --port 0 \
  --order alpha --variables "$items" --tick-ms 100 >"$work/endpoint" 2>"$work/server.log" &
server_pid=$!
for _ in $(seq 1 120); do [ -s "$work/endpoint" ] && break; sleep 0.5; done
endpoint=$(head -n 1 "$work/endpoint")
nodes=$(node -e '
const n = Number(process.argv[1]);
const nodes = {};
for (let i = 0; i < n; ++i) nodes[`v${i}`] = `ns=2;s=V${i}`;
nodes["~subscribe"] = { samplingMs: 100, queueSize: 100, consumer: "load" };
console.log(JSON.stringify(nodes));' "$items")

read_samples() {
  XDG_RUNTIME_DIR="$work/xdg" "$program" read --compact --endpoint "$endpoint" \
    --nodes "$nodes" --timeout 30 >"$work/answer"
}
read_samples
pids=$(XDG_RUNTIME_DIR="$work/xdg" "$program" status)
owner=$(node -e 'console.log(JSON.parse(process.argv[1]).pid)' "$pids")
worker=$(node -e 'console.log(JSON.parse(process.argv[1]).workerPid)' "$pids")
ticks=$(getconf CLK_TCK)
cpu() { awk '{print $14 + $15}' "/proc/$1/stat"; }
rss() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }

echo "items $items, sampling 100 ms, one read a second, $minutes min; owner $owner, worker $worker"
printf '%8s %12s %12s %14s %10s\n' "time" "owner kB" "worker kB" "worker CPU %" "samples/s"
SECONDS=0
last_cpu=$(cpu "$worker")
last_time=0
samples=0
next_report=30
while [ "$SECONDS" -lt "$seconds" ]; do
  read_samples
  samples=$((samples + $(node -e '
const a = JSON.parse(require("fs").readFileSync(process.argv[1], "utf8"));
let n = 0; for (const k in a) n += (a[k].samples || []).length; console.log(n);' "$work/answer")))
  sleep 1
  if [ "$SECONDS" -ge "$next_report" ]; then
    now_cpu=$(cpu "$worker")
    share=$(awk -v c=$((now_cpu - last_cpu)) -v t=$((SECONDS - last_time)) -v hz="$ticks" \
      'BEGIN {printf "%.1f", 100 * c / hz / t}')
    printf '%6d s %12s %12s %14s %10d\n' "$SECONDS" "$(rss "$owner")" "$(rss "$worker")" \
      "$share" $((samples / (SECONDS - last_time)))
    last_cpu=$now_cpu
    last_time=$SECONDS
    samples=0
    next_report=$((next_report + 30))
  fi
done
