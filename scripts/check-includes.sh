#!/usr/bin/env bash
# Checks the layers of the build tree given (default build/) against the
# sources: a file may include another folder's header ("plan/...") only when
# its folder's target links that folder's target, directly or through others;
# no two targets may depend on each other; and no file outside
# qv_pipeline/platform/ includes an operating-system header. The links are
# CMake's own, read from its dependency graph. The compiler refuses an
# undeclared include too (each library's include root holds its folder only),
# but only in the files it compiles: this check also reads the other side's
# platform files and sees cycles. Exit 1 with one line per problem, 0 when all
# holds.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
if [ ! -f "$build/CMakeCache.txt" ]; then
  echo "check-includes: no configured build tree in '$build'" >&2
  exit 2
fi

# Each source folder with the library that compiles it, as the build's
# include roots name them (one per library, made at configure time); the
# include prefix is the folder's name.
folders=()
# The tests' roots are left out: their folders share the product's names.
for manifest in "$build"/include_roots/*/folder; do
  [ -f "$manifest" ] || continue
  folder=$(cat "$manifest")
  case "$folder" in
    qv_pipeline/*) folders+=("$folder:$(basename "$(dirname "$manifest")")") ;;
  esac
done
if [ ${#folders[@]} -eq 0 ]; then
  echo "check-includes: no include roots in '$build/include_roots': configure it again" >&2
  exit 2
fi

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
# The graph's edges carry their names in a comment: "a" -> "b"  // qv_a -> qv_b
cmake "--graphviz=$scratch/targets.dot" "$build" >"$scratch/cmake.log" 2>&1 || {
  cat "$scratch/cmake.log" >&2
  exit 2
}
sed -n 's@^ *"node[0-9]*" -> "node[0-9]*".*// \([^ ]*\) -> \([^ ]*\)$@\1 \2@p' \
  "$scratch/targets.dot" >"$scratch/edges"

# Every include line of a folder's own sources: folder-target, file, included prefix.
: >"$scratch/includes"
for entry in "${folders[@]}"; do
  dir=${entry%%:*}
  target=${entry#*:}
  [ -d "$root/$dir" ] || continue
  (cd "$root" && grep -H -n -E '^#include "[^"/]+/' -- "$dir"/*.h "$dir"/*.cpp 2>/dev/null || true) |
    sed -n "s@^\([^:]*\):\([0-9]*\):#include \"\([^\"/]*\)/.*@$target \1:\2 \3@p" >>"$scratch/includes"
done
printf '%s\n' "${folders[@]}" | sed 's@.*/\([^/:]*\):\(.*\)@\1 \2@' >"$scratch/prefixes"

status=0
awk -v edges="$scratch/edges" -v prefixes="$scratch/prefixes" '
  function reaches(from, to,    seen, queue, head, tail, node, i, n, next_nodes) {
    if (from == to) return 1
    head = 0; tail = 0; queue[tail++] = from; seen[from] = 1
    while (head < tail) {
      node = queue[head++]
      n = split(out[node], next_nodes, " ")
      for (i = 1; i <= n; i++) {
        if (next_nodes[i] == to) return 1
        if (!(next_nodes[i] in seen)) { seen[next_nodes[i]] = 1; queue[tail++] = next_nodes[i] }
      }
    }
    return 0
  }
  BEGIN {
    while ((getline line < edges) > 0) {
      split(line, pair, " ")
      out[pair[1]] = out[pair[1]] " " pair[2]
      targets[pair[1]] = 1; targets[pair[2]] = 1
    }
    while ((getline line < prefixes) > 0) { split(line, p, " "); owner[p[1]] = p[2] }
    bad = 0
    for (a in owner) for (b in owner) {
      if (owner[a] < owner[b] && reaches(owner[a], owner[b]) && reaches(owner[b], owner[a])) {
        print "cycle: " owner[a] " and " owner[b] " depend on each other"; bad = 1
      }
    }
  }
  {
    target = $1; where = $2; prefix = $3
    if (!(prefix in owner) || owner[prefix] == target) next
    if (!reaches(target, owner[prefix])) {
      print where ": includes \"" prefix "/...\" but " target " does not link " owner[prefix]
      bad = 1
    }
  }
  END { exit bad }
' "$scratch/includes" || status=1

# Only the platform library talks to the system itself.
os_headers='^#include <(windows|winsock|ws2|unistd|fcntl|sys/|pthread|dlfcn|spawn|dirent|poll\.h|sched\.h)'
if (cd "$root" && grep -r -n -E "$os_headers" --include='*.h' --include='*.cpp' -- qv_pipeline include |
  grep -v '^qv_pipeline/platform/'); then
  echo "the lines above include an operating-system header outside qv_pipeline/platform/"
  status=1
fi
exit $status
