#!/usr/bin/env bash
# Formats the C++ sources in place, or with --check lists the files that differ
# from .clang-format and fails. Test data (golden headers) is left as it is.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
# Versions lay code out differently: one pinned major version keeps the check
# stable (scripts/install-deps.sh installs it).
major=14
formatter=clang-format-$major
if ! command -v "$formatter" >/dev/null; then
  formatter=clang-format
  found=$("$formatter" --version 2>/dev/null | sed -n 's/.*clang-format version \([0-9]*\).*/\1/p')
  if [ "$found" != "$major" ]; then
    echo "format: needs clang-format $major (found: ${found:-none}); run scripts/install-deps.sh" >&2
    exit 2
  fi
fi
mapfile -t files < <(git ls-files '*.cpp' '*.h' '*.c' | grep -v '/data/')
if [ "${1:-}" = "--check" ]; then
  bad=()
  for f in "${files[@]}"; do
    if ! "$formatter" --dry-run --Werror "$f" >/dev/null 2>&1; then bad+=("$f"); fi
  done
  if [ ${#bad[@]} -ne 0 ]; then
    printf 'Not formatted (run scripts/format.sh):\n'; printf '  %s\n' "${bad[@]}"
    exit 1
  fi
  echo "format: ${#files[@]} files clean"
else
  "$formatter" -i "${files[@]}"
fi
