#!/usr/bin/env bash
# Builds the libFuzzer targets (clang 16, address and undefined-behaviour
# sanitizers) in their own build directory and runs each for a while, as many
# at once as there are cores. Fails on any crash, leak, timeout or out-of-memory; the input that
# caused it is left in <build>/fuzz-artifacts/<target>/ and its path printed.
#
#   scripts/fuzz.sh [--ci] [--seconds N] [target ...]
#
# --ci runs each target for 20 s; the default is 600 s. Inputs that reach new
# code are kept in <build>/fuzz-work/<target>/, beside the committed seeds in
# fuzz/corpus/<target>/ (add crashing inputs there once they are fixed).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${QV_FUZZ_BUILD_DIR:-$root/build-fuzz}
seconds=600
targets=()
while [ $# -gt 0 ]; do
  case "$1" in
    --ci) seconds=20 ;;
    --seconds) seconds=$2; shift ;;
    -h|--help) sed -n 2,12p "$0"; exit 0 ;;
    -*) echo "fuzz.sh: unknown option $1" >&2; exit 2 ;;
    *) targets+=("$1") ;;
  esac
  shift
done
if [ ${#targets[@]} -eq 0 ]; then
  targets=(fuzz_json_ld fuzz_pipeline_reader fuzz_type_registry fuzz_step_catalog
    fuzz_parameter_values fuzz_flat_string_object fuzz_parquet_reader)
fi

compiler=$(command -v clang++-16 || true)
if [ -z "$compiler" ]; then
  echo "fuzz.sh: clang++-16 not found (scripts/install-deps.sh installs it)" >&2
  exit 1
fi
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_UNITY_BUILD="${QV_UNITY_BUILD:-ON}" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_COMPILER="$compiler" -DQV_BUILD_FUZZ=ON -DQV_BUILD_TESTS=OFF \
  -DQV_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" --target "${targets[@]}"

# Targets run side by side, one per core; each still gets its full time.
run_target() {
  local target=$1
  local work="$build/fuzz-work/$target"
  local artifacts="$build/fuzz-artifacts/$target/"
  local log="$build/fuzz-$target.log"
  mkdir -p "$work" "$artifacts"
  if "$build/fuzz/$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -max_len=65536 -print_final_stats=1 -artifact_prefix="$artifacts" \
    "$work" "$root/fuzz/corpus/$target" >"$log" 2>&1; then
    echo "== $target: ${seconds}s"
    grep -E '^stat::number_of_executed_units|^stat::new_units_added' "$log" | sed 's/^/   /'
  else
    echo "== $target: ${seconds}s FAILED; last lines of $log:"
    tail -n 30 "$log" | sed 's/^/   /'
    ls "$artifacts" | sed "s|^|   input: $artifacts|"
    return 1
  fi
}

# Every target runs for the same time, so batches of one per core lose nothing.
status=0
jobs=$(nproc)
for ((first = 0; first < ${#targets[@]}; first += jobs)); do
  pids=()
  for target in "${targets[@]:first:jobs}"; do
    run_target "$target" &
    pids+=($!)
  done
  for pid in "${pids[@]}"; do wait "$pid" || status=1; done
done
exit $status
