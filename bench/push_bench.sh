#!/usr/bin/env bash
# Push throughput against awscli's "aws s3 cp --recursive" of the same files to
# the same single-node Swift (tests/s3/swift.sh), in one run, for two
# workspaces: a month of one pipeline (30 past days, one compacted file of
# QV_BENCH_DAY_MIB MiB each, default 8) and many small files (QV_BENCH_SMALL
# past days of one 16 KiB file each, default 300). Push reads files whole and
# never parses them, so store-named random bytes stand in for Parquet.
#   bench/push_bench.sh BUILD_DIR
set -euo pipefail
build=$(cd "${1:?usage: push_bench.sh BUILD_DIR}" && pwd)
root=$(cd "$(dirname "$0")/.." && pwd)
tool=$build/bin/qv-tessary
scratch=$(mktemp -d)
trap '"$root/tests/s3/swift.sh" stop "$scratch/swift" || true; rm -rf "$scratch"' EXIT
mkdir -p "$scratch/swift"
endpoint=$("$root/tests/s3/swift.sh" start "$scratch/swift")
export AWS_ACCESS_KEY_ID=test:tester AWS_SECRET_ACCESS_KEY=testing AWS_DEFAULT_REGION=us-east-1
export AWS_EC2_METADATA_DISABLED=true
aws=/usr/bin/aws
"$aws" --endpoint-url "$endpoint" s3 mb s3://bench >/dev/null

make_days() {
  local ws=$1 days=$2 bytes=$3 d date
  for d in $(seq 0 $((days - 1))); do
    date=$(date -u -d "2025-01-01 + $d days" +%F)
    mkdir -p "$ws/line-1/date=$date"
    head -c "$bytes" /dev/urandom >"$ws/line-1/date=$date/merged-t4-${date//-/}T000000.000000Z-0000000000000001.parquet"
  done
}

seconds() {
  local start end
  start=$(date +%s.%N)
  "$@" >/dev/null
  end=$(date +%s.%N)
  echo "$end - $start" | bc
}

run_one() {
  local name=$1 ws=$2
  local bytes push_s aws_s
  bytes=$(du -sb --exclude=.pushed "$ws" | cut -f1)
  push_s=$(seconds "$tool" push "$ws" "s3://bench/push-$name" --endpoint "$endpoint")
  aws_s=$(seconds "$aws" --endpoint-url "$endpoint" s3 cp --recursive --quiet "$ws" "s3://bench/aws-$name")
  printf '%-12s %6d files %9.1f MiB  push %6.2f s (%6.1f MiB/s)  aws %6.2f s (%6.1f MiB/s)  ratio %.2fx\n' \
    "$name" "$(find "$ws" -name '*.parquet' | wc -l)" "$(echo "$bytes / 1048576" | bc -l)" \
    "$push_s" "$(echo "$bytes / 1048576 / $push_s" | bc -l)" \
    "$aws_s" "$(echo "$bytes / 1048576 / $aws_s" | bc -l)" "$(echo "$aws_s / $push_s" | bc -l)"
}

make_days "$scratch/month" 30 $((${QV_BENCH_DAY_MIB:-8} << 20))
make_days "$scratch/small" "${QV_BENCH_SMALL:-300}" 16384
run_one month "$scratch/month"
run_one small "$scratch/small"
