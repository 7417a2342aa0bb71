#!/usr/bin/env bash
# Runs a Windows program of the cross build under Wine: quiet, in the
# project's own Wine prefix, finding the MinGW runtime DLLs a test plugin may
# link dynamically (the OpenMP runtime).
set -euo pipefail
export WINEDEBUG=${WINEDEBUG:--all}
export WINEPREFIX=${WINEPREFIX:-${QV_WINEPREFIX:-$HOME/.wine-qv}}
# Wine's own vcomp*.dll stand for Microsoft's OpenMP runtime, which a Windows
# machine has only with the Visual C++ runtime installed; leave them out, as on
# such a machine without it (only a native copy of that name may load).
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-"mscoree,mshtml=;vcomp,vcomp90,vcomp100,vcomp110,vcomp120,vcomp140=n"}
# The prefix's system32 holds Wine's own copies under those names, found
# before PATH: loading the name would stop at them and fail. Remove them, so
# the search goes on to PATH as on a Windows machine without the runtime.
for dll in "$WINEPREFIX"/drive_c/windows/system32/vcomp*.dll; do
  [ -f "$dll" ] && grep -q "Wine builtin DLL" "$dll" && rm -f "$dll"
done
gcc_dir=$(dirname "$(x86_64-w64-mingw32-g++-posix -print-libgcc-file-name 2>/dev/null)" 2>/dev/null || true)
runtime=""
for dir in "$gcc_dir" /usr/x86_64-w64-mingw32/lib; do
  [ -d "$dir" ] && runtime="${runtime:+$runtime;}Z:${dir//\//\\}"
done
export WINEPATH="${runtime}${WINEPATH:+;$WINEPATH}"
# A program that starts others makes Wine start a console host for them,
# which inherits this script's output and may outlive the program by
# minutes: whoever reads the output (CTest) would wait for it. The output
# goes through files the host may keep instead, shown once Wine returns.
capture=$(mktemp -d)
trap 'rm -rf "$capture"' EXIT
# Wine under load now and then fails to start the program at all: it ends
# with a failure status before the program wrote a byte. A test program always
# writes its banner first, so for the test programs this script runs that
# tells a start that failed from a test that failed; only the former is tried
# again, a bounded number of times, and said so on standard error. (A program
# that fails without writing anything is run up to three times too.)
attempts=3
for attempt in $(seq 1 "$attempts"); do
  status=0
  wine "$@" >"$capture/out" 2>"$capture/err" || status=$?
  if [ "$status" -eq 0 ] || [ -s "$capture/out" ] || [ -s "$capture/err" ] ||
    [ "$attempt" -eq "$attempts" ]; then
    break
  fi
  echo "wine-run.sh: $1 ended with status $status before writing anything; starting it again" \
    "(attempt $((attempt + 1)) of $attempts)" >&2
  sleep 1
done
cat "$capture/out"
cat "$capture/err" >&2
exit "$status"
