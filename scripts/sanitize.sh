#!/usr/bin/env bash
# Builds and runs tests under a sanitizer, each in a build directory of its own:
#   scripts/sanitize.sh address   the whole suite under AddressSanitizer + UndefinedBehaviorSanitizer
#   scripts/sanitize.sh thread    the executor, store and service tests under ThreadSanitizer
# Any report fails the run.
set -euo pipefail
mode=${1:?usage: sanitize.sh address|thread}
root=$(cd "$(dirname "$0")/.." && pwd)
build=${QV_BUILD_DIR:-$root/build}-$mode

case "$mode" in
  address)
    flags="-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer"
    export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:halt_on_error=1:allocator_may_return_null=1
    export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
    ;;
  thread)
    flags="-fsanitize=thread"
    # A test asks for an impossible block on purpose: it must come back null.
    export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:allocator_may_return_null=1
    ;;
  *) echo "unknown sanitizer: $mode" >&2; exit 2 ;;
esac

# -O1 with line tables: the usual optimisation for sanitizer builds, and a
# quicker compile than the release flags.
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_UNITY_BUILD="${QV_UNITY_BUILD:-ON}" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQV_BUILD_BENCH=OFF \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" \
  -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_C_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="$flags" \
  -DCMAKE_SHARED_LINKER_FLAGS="$flags" -DCMAKE_MODULE_LINKER_FLAGS="$flags" >/dev/null

if [ "$mode" = thread ]; then
  # The service tests too: the metrics endpoint's threads read what the loop publishes.
  cmake --build "$build" --parallel "$(nproc)" --target qv_executor_tests qv_tessary_native_tests \
    qv_service_tests
  # Programs and plugins the executor tests start or load.
  cmake --build "$build" --parallel "$(nproc)" --target qv_pipeline_v2
  for program in qv_executor_tests qv_tessary_native_tests qv_service_tests; do
    (cd "$build/tests" && "./$program" --gtest_brief=1)
  done
else
  cmake --build "$build" --parallel "$(nproc)"
  ctest --test-dir "$build" --output-on-failure --parallel "$(nproc)" --timeout 600
fi
