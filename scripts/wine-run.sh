#!/usr/bin/env bash
# Runs a Windows program of the cross build under Wine: quiet, in the
# project's own Wine prefix, finding the MinGW runtime DLLs a test plugin may
# link dynamically (the OpenMP runtime).
set -euo pipefail
export WINEDEBUG=${WINEDEBUG:--all}
export WINEPREFIX=${WINEPREFIX:-${QV_WINEPREFIX:-$HOME/.wine-qv}}
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-"mscoree,mshtml="}
gcc_dir=$(dirname "$(x86_64-w64-mingw32-g++-posix -print-libgcc-file-name 2>/dev/null)" 2>/dev/null || true)
runtime=""
for dir in "$gcc_dir" /usr/x86_64-w64-mingw32/lib; do
  [ -d "$dir" ] && runtime="${runtime:+$runtime;}Z:${dir//\//\\}"
done
export WINEPATH="${runtime}${WINEPATH:+;$WINEPATH}"
exec wine "$@"
