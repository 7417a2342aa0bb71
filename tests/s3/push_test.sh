#!/usr/bin/env bash
# qv-tessary push against a real OpenStack Swift (its S3 API), with what
# landed checked by independent clients: Debian's awscli and boto3.
#   push_test.sh CASE QV_TESSARY QV_TESSARY_WRITER
# Each case starts its own Swift on free ports in a scratch directory and
# stops it by pid at the end.
set -euo pipefail
case_name=$1
tool=$2
writer=$3
here=$(cd "$(dirname "$0")" && pwd)
scratch=$(mktemp -d)
swift_dir=$scratch/swift
mkdir -p "$swift_dir"
cleanup() {
  "$here/swift.sh" stop "$swift_dir" || true
  rm -rf "$scratch"
}
trap cleanup EXIT
# Debian's own clients: another Python or awscli earlier on PATH may lack boto3.
aws=/usr/bin/aws
python=/usr/bin/python3

tls=""
if [ "$case_name" = tls ]; then tls=--tls; fi
endpoint=$("$here/swift.sh" start "$swift_dir" $tls)
export AWS_ACCESS_KEY_ID=test:tester AWS_SECRET_ACCESS_KEY=testing AWS_DEFAULT_REGION=us-east-1
export AWS_EC2_METADATA_DISABLED=true
unset AWS_PROFILE AWS_ENDPOINT_URL AWS_SESSION_TOKEN

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# Runs the tool, keeping exit code, stdout and stderr.
run() {
  set +e
  "$tool" "$@" >"$scratch/out" 2>"$scratch/err"
  code=$?
  set -e
}

expect_code() {
  [ "$code" -eq "$1" ] || fail "exit $code, not $1; stdout: $(cat "$scratch/out"); stderr: $(cat "$scratch/err")"
}

expect_out() {
  grep -qF -- "$1" "$scratch/out" || fail "stdout lacks '$1': $(cat "$scratch/out")"
}

expect_err() {
  grep -qF -- "$1" "$scratch/err" || fail "stderr lacks '$1': $(cat "$scratch/err")"
}

make_bucket() {
  "$aws" --endpoint-url "$endpoint" s3 mb "s3://$1" >/dev/null
}
if [ -n "$tls" ]; then export AWS_CA_BUNDLE=$swift_dir/tls/cert.pem; fi

# A workspace of past days, compacted, for pipeline $2: three days of 30
# calls, and with $3 = big a file large enough to go up in parts.
make_workspace() {
  local ws=$1 id=$2 size=${3:-}
  local day
  for day in 0 1 2; do
    "$writer" "$ws" "$id" --calls 30 --start $((1700000000000000 + day * 86400000000)) >/dev/null
  done
  "$tool" compact "$ws" >/dev/null
  if [ "$size" = big ]; then
    # Store-named bytes: push reads files whole and never parses them.
    mkdir -p "$ws/$id/date=2023-11-20"
    head -c 40000000 /dev/urandom >"$ws/$id/date=2023-11-20/part-20231120T000000.000000Z-000001.parquet"
  fi
}

# Every object under the prefix, "key size etag" per line, by key.
list_objects() {
  "$python" - "$endpoint" "$1" "$2" <<'PY'
import sys, boto3
s3 = boto3.client("s3", endpoint_url=sys.argv[1], region_name="us-east-1")
pages = s3.get_paginator("list_objects_v2").paginate(Bucket=sys.argv[2], Prefix=sys.argv[3])
for page in pages:
    for o in page.get("Contents", []):
        print(o["Key"], o["Size"], o["ETag"].strip('"'))
PY
}

unfinished_uploads() {
  "$python" - "$endpoint" "$1" <<'PY'
import sys, boto3
s3 = boto3.client("s3", endpoint_url=sys.argv[1], region_name="us-east-1")
print(len(s3.list_multipart_uploads(Bucket=sys.argv[2]).get("Uploads", [])))
PY
}

# The local settled files as "key size" lines, for PREFIX/<id>/date=.../<file>.
local_files() {
  local ws=$1 prefix=$2
  (cd "$ws" && find . -path './*/date=*/*.parquet' -type f -printf '%P %s\n' | sed "s|^|$prefix/|" | sort)
}

# What the bucket holds under the prefix equals the workspace, byte for byte.
expect_bucket_equals() {
  local ws=$1 bucket=$2 prefix=$3
  list_objects "$bucket" "$prefix/" | awk '{print $1, $2}' | sort >"$scratch/listed"
  local_files "$ws" "$prefix" >"$scratch/local"
  diff "$scratch/local" "$scratch/listed" >/dev/null ||
    fail "bucket and workspace differ: $(diff "$scratch/local" "$scratch/listed" | head -20)"
  rm -rf "$scratch/fetched"
  "$aws" --endpoint-url "$endpoint" s3 cp --recursive --quiet "s3://$bucket/$prefix/" "$scratch/fetched"
  local id
  for id in $(cd "$ws" && ls); do
    diff -r -x '.*' "$ws/$id" "$scratch/fetched/$id" >/dev/null || fail "fetched objects of $id differ"
  done
}

case_push_and_skip() {
  make_bucket plant
  make_workspace "$scratch/ws" line-1 big
  run push "$scratch/ws" s3://plant/site --endpoint "$endpoint"
  expect_code 0
  expect_out "pushed 4 file(s)"
  expect_bucket_equals "$scratch/ws" plant site
  # The large file went up in parts: its ETag says how many.
  list_objects plant site/ | grep -q 'date=2023-11-20/.* 40000000 [0-9a-f]*-5$' ||
    fail "the large file was not put in five parts: $(list_objects plant site/)"
  [ "$(unfinished_uploads plant)" = 0 ] || fail "unfinished uploads left"
  # A second push of the unchanged workspace uploads nothing, and says so.
  run push "$scratch/ws" s3://plant/site --endpoint "$endpoint"
  expect_code 0
  expect_out "nothing to push: all 4 settled file(s) are in s3://plant/site"
  # Without the local record, the bucket's own size and checksum still tell.
  rm -rf "$scratch/ws/line-1/.pushed"
  run push "$scratch/ws" s3://plant/site --endpoint "$endpoint" --json
  expect_code 0
  "$python" -c 'import json,sys; d=json.load(open(sys.argv[1])); assert d["uploaded_files"] == 0 and d["already_present"] == 4, d' "$scratch/out"
  # An object that differs from the file is put again.
  local key
  key=$(list_objects plant site/line-1/date=2023-11-14 | awk '{print $1}')
  echo damaged | "$aws" --endpoint-url "$endpoint" s3 cp - "s3://plant/$key"
  run push "$scratch/ws" s3://plant/site --endpoint "$endpoint"
  expect_code 0
  expect_out "pushed 1 file(s)"
  expect_bucket_equals "$scratch/ws" plant site
  # ls shows what is pushed.
  run ls "$scratch/ws" line-1
  expect_code 0
  expect_out "s3://plant/site/line-1/date=2023-11-14/merged-t1-"
  run ls "$scratch/ws" --json
  expect_code 0
  expect_out "\"pushed\": \"s3://plant/site/line-1/date=2023-11-20/part-20231120T000000.000000Z-000001.parquet\""
  # Today's partition is not settled: it stays until compacted and past.
  "$writer" "$scratch/ws" line-1 --calls 3 >/dev/null
  run push "$scratch/ws" s3://plant/site --endpoint "$endpoint" --dry-run
  expect_code 0
  expect_out "nothing to push: all 4 settled file(s)"
  "$writer" "$scratch/today" line-1 --calls 3 >/dev/null
  run push "$scratch/today" s3://plant/site --endpoint "$endpoint"
  expect_code 0
  expect_out "nothing to push: no settled file (today's files and days not yet compacted wait)"
}

case_refusals() {
  make_bucket plant
  make_workspace "$scratch/ws" line-1
  AWS_SECRET_ACCESS_KEY=not-the-secret run push "$scratch/ws" s3://plant/site --endpoint "$endpoint"
  expect_code 1
  expect_err "qv-tessary push: s3://plant: access denied (403 SignatureDoesNotMatch"
  ! grep -q not-the-secret "$scratch/out" "$scratch/err" || fail "the secret was printed"
  run push "$scratch/ws" s3://no-such-bucket/site --endpoint "$endpoint"
  expect_code 1
  expect_err "qv-tessary push: bucket 'no-such-bucket' does not exist"
  [ ! -d "$scratch/ws/line-1/.pushed/date=2023-11-14" ] || fail "a refused push recorded files"
  AWS_ACCESS_KEY_ID= AWS_SHARED_CREDENTIALS_FILE=$scratch/none run push "$scratch/ws" s3://plant/site --endpoint "$endpoint"
  expect_code 1
  expect_err "no credentials: set AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY"
  # A profile in a credentials file serves as well.
  printf '[default]\naws_access_key_id = nobody\naws_secret_access_key = x\n[plant]\naws_access_key_id = test:tester\naws_secret_access_key = testing\n' >"$scratch/credentials"
  AWS_ACCESS_KEY_ID= AWS_SECRET_ACCESS_KEY= AWS_SHARED_CREDENTIALS_FILE=$scratch/credentials \
    AWS_PROFILE=plant run push "$scratch/ws" s3://plant/site --endpoint "$endpoint"
  expect_code 0
  expect_out "pushed 3 file(s)"
  # Two pushes of one pipeline at once: the second one stops at once.
  flock "$scratch/ws/line-1/.pushed/.push.lock" "$tool" push "$scratch/ws" s3://plant/site \
    --endpoint "$endpoint" >"$scratch/out" 2>"$scratch/err" && code=0 || code=$?
  expect_code 1
  expect_err "qv-tessary push: another push of pipeline 'line-1' is running"
  run push "$scratch/ws" not-a-url --endpoint "$endpoint"
  expect_code 2
  expect_err "'not-a-url' is not an address s3://BUCKET/PREFIX"
}

case_kill_and_rerun() {
  make_bucket plant
  make_workspace "$scratch/ws" line-1 big
  local round
  for round in $(seq 1 20); do
    "$tool" push "$scratch/ws" s3://plant/site --endpoint "$endpoint" >/dev/null 2>&1 &
    local pid=$!
    sleep "0.$(printf '%03d' $((RANDOM % 400)))"
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    # The bucket never holds a torn object under a file's key.
    list_objects plant site/ | while read -r key size etag; do
      [ "$size" = "$(stat -c %s "$scratch/ws/${key#site/}")" ] || fail "round $round: $key has $size bytes"
    done
    # Now and then the objects go, so that later kills land in uploads again.
    if [ $((round % 4)) = 0 ]; then
      "$aws" --endpoint-url "$endpoint" s3 rm --recursive --quiet s3://plant/site/
      rm -rf "$scratch/ws/line-1/.pushed"
    fi
  done
  run push "$scratch/ws" s3://plant/site --endpoint "$endpoint"
  expect_code 0
  expect_bucket_equals "$scratch/ws" plant site
  [ "$(unfinished_uploads plant)" = 0 ] || fail "unfinished uploads left after the rerun"
}

case_proxy_restart() {
  make_bucket plant
  make_workspace "$scratch/ws" line-1 big
  "$tool" push "$scratch/ws" s3://plant/site --endpoint "$endpoint" >"$scratch/out" 2>"$scratch/err" &
  local pid=$!
  sleep 0.1
  "$here/swift.sh" stop-proxy "$swift_dir"
  sleep 2
  "$here/swift.sh" start-proxy "$swift_dir" >/dev/null
  set +e
  wait "$pid"
  code=$?
  set -e
  expect_code 0
  expect_bucket_equals "$scratch/ws" plant site
  [ "$(unfinished_uploads plant)" = 0 ] || fail "unfinished uploads left"
}

case_two_machines() {
  make_bucket plant
  make_workspace "$scratch/a" line-a
  make_workspace "$scratch/b" line-b big
  run push "$scratch/a" s3://plant/lake --endpoint "$endpoint"
  expect_code 0
  run push "$scratch/b" s3://plant/lake --endpoint "$endpoint"
  expect_code 0
  list_objects plant lake/line-a/ | awk '{print $1, $2}' >"$scratch/listed"
  local_files "$scratch/a" lake | diff - "$scratch/listed" >/dev/null || fail "line-a differs"
  list_objects plant lake/line-b/ | awk '{print $1, $2}' >"$scratch/listed"
  local_files "$scratch/b" lake | diff - "$scratch/listed" >/dev/null || fail "line-b differs"
  [ "$(list_objects plant lake/ | wc -l)" = 7 ] || fail "not 3 + 4 objects: $(list_objects plant lake/)"
}

case_then_prune() {
  make_bucket plant
  make_workspace "$scratch/ws" line-1
  # A partition with a file that is not settled (not compacted: two files of a
  # tier) stays even though it is old.
  mkdir -p "$scratch/ws/line-1/date=2023-11-10"
  "$writer" "$scratch/ws" line-1 --calls 2 --start 1699574400000000 --no-merge >/dev/null
  run push "$scratch/ws" s3://plant/site --endpoint "$endpoint" --then-prune-before 2023-11-16
  expect_code 0
  expect_out "removed $scratch/ws/line-1/date=2023-11-14"
  expect_out "removed $scratch/ws/line-1/date=2023-11-15"
  expect_out "kept $scratch/ws/line-1/date=2023-11-10: "
  [ -d "$scratch/ws/line-1/date=2023-11-16" ] || fail "a partition after the date was removed"
  [ ! -d "$scratch/ws/line-1/date=2023-11-14" ] || fail "a pushed partition was kept"
  [ -d "$scratch/ws/line-1/date=2023-11-10" ] || fail "an unpushed partition was removed"
  [ "$(list_objects plant site/ | wc -l)" = 3 ] || fail "not three objects: $(list_objects plant site/)"
  [ ! -d "$scratch/ws/line-1/.pushed/date=2023-11-14" ] || fail "the records of a removed partition stayed"
  # A plain prune takes the records of what it removes along too.
  run prune "$scratch/ws" line-1 --before 2023-11-17 --yes
  expect_code 0
  [ ! -d "$scratch/ws/line-1/.pushed/date=2023-11-16" ] || fail "prune left the records"
}

# Over HTTPS the server's certificate is checked: against --ca-file, else the
# system's certificates, which do not know this one.
case_tls() {
  make_bucket plant
  make_workspace "$scratch/ws" line-1
  run push "$scratch/ws" s3://plant/site --endpoint "$endpoint"
  expect_code 1
  expect_err "qv-tessary push: s3://plant: $endpoint: SSL peer certificate or SSH remote key was not OK"
  [ ! -d "$scratch/ws/line-1/.pushed/date=2023-11-14" ] || fail "an unchecked server got records"
  run push "$scratch/ws" s3://plant/site --endpoint "$endpoint" --ca-file "$swift_dir/tls/cert.pem"
  expect_code 0
  expect_out "pushed 3 file(s)"
  expect_bucket_equals "$scratch/ws" plant site
}

# On a terminal a progress line counts files and bytes; elsewhere only the
# summary is printed.
case_progress() {
  make_bucket plant
  make_workspace "$scratch/ws" line-1 big
  script -qec "$tool push $scratch/ws s3://plant/site --endpoint $endpoint" /dev/null >"$scratch/tty"
  grep -q "push: 4/4 files, 38.2/38.2 MiB" "$scratch/tty" || fail "no progress line: $(cat "$scratch/tty")"
  grep -q "pushed 4 file(s)" "$scratch/tty" || fail "no summary: $(cat "$scratch/tty")"
  rm -rf "$scratch/ws/line-1/.pushed"
  "$aws" --endpoint-url "$endpoint" s3 rm --recursive --quiet s3://plant/site/
  run push "$scratch/ws" s3://plant/site --endpoint "$endpoint"
  expect_code 0
  [ ! -s "$scratch/err" ] || fail "progress without a terminal: $(cat "$scratch/err")"
  [ "$(wc -l <"$scratch/out")" = 1 ] || fail "more than the summary: $(cat "$scratch/out")"
}

# Polars reads each pipeline's pushed files from the bucket as one table with
# a date column: as many rows as DuckDB finds in the local files.
case_polars_reads() {
  make_bucket plant
  make_workspace "$scratch/ws" line-1
  make_workspace "$scratch/ws" line-2
  run push "$scratch/ws" s3://plant/lake --endpoint "$endpoint"
  expect_code 0
  local id counted local_rows
  for id in line-1 line-2; do
    counted=$(node "$here/polars/count.mjs" "$endpoint" "s3://plant/lake/$id") ||
      fail "polars could not read ${id}"
    node "$here/../duckdb/query.mjs" \
      "select count(*) as n from read_parquet('$scratch/ws/$id/date=*/*.parquet')" \
      >"$scratch/duckdb.out" 2>"$scratch/duckdb.err" ||
      fail "DuckDB could not read ${id}: $(cat "$scratch/duckdb.err")"
    local_rows=$("$python" -c 'import json,sys; print(json.load(open(sys.argv[1]))[0]["n"])' \
      "$scratch/duckdb.out")
    [ "$counted" = "$local_rows 3" ] ||
      fail "${id}: polars read '$counted', DuckDB $local_rows rows in 3 days"
  done
}

"case_$case_name"
echo "ok: $case_name"
