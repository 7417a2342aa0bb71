#!/usr/bin/env bash
# Checks the Debian package as a user meets it: builds it from a build tree
# (scripts/package.sh), runs lintian on it, installs it with apt-get so that
# its Depends are resolved, runs the OPC UA demo pipeline against the demo
# server with nothing but the installed files, builds examples/plugin-project
# against the installed CMake package and runs its pipeline, then purges the
# package and checks that none of its files is left. Needs root or sudo; the
# package must not be installed already. Fails on any non-zero exit.
#   scripts/check-deb.sh [build dir]   (default: $QV_BUILD_DIR or build/)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-${QV_BUILD_DIR:-$root/build}}
iterations=6

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then
  sudo_cmd=(sudo)
fi

fail() {
  echo "deb check: $*" >&2
  exit 1
}

if dpkg-query -W -f='${Status}' qv-pipeline 2>/dev/null | grep -q 'install ok installed'; then
  fail "qv-pipeline is installed already; this check installs and purges it, so remove it first (dpkg --purge qv-pipeline)"
fi

deb=$("$root/scripts/package.sh" "$build")
echo "deb check: $deb"

multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
installed_files=(
  /usr/bin/qv_pipeline_v2 /usr/bin/qv_siggen /usr/bin/qv-opcua-server /usr/bin/qv-opcua-demo-server
  /usr/bin/qv-tessary
  "/usr/lib/$multiarch/qv-pipeline/libqv_tessary_native.so"
  "/usr/lib/$multiarch/qv-pipeline/plugins/qv_standard_steps.so"
  "/usr/lib/$multiarch/cmake/qv_pipeline/qv_pipelineConfig.cmake"
  /usr/share/qv-pipeline/type_registry.v0.json /usr/share/qv-pipeline/standard_steps.jsonld
  /usr/share/qv-pipeline/examples/opcua_demo.jsonld
  /usr/share/qv-pipeline/opcua/session_worker.mjs
  /usr/share/qv-pipeline/opcua/node_modules/node-opcua/package.json
  /usr/include/qv/step_plugin.h /usr/include/qv/tessary_native.h
  /usr/share/doc/qv-pipeline/copyright
  /usr/share/man/man1/qv_pipeline_v2.1.gz /usr/share/man/man1/qv_siggen.1.gz
  /usr/share/man/man1/qv-opcua-server.1.gz /usr/share/man/man1/qv-opcua-demo-server.1.gz
  /usr/share/man/man1/qv-tessary.1.gz
  /usr/share/doc/qv-pipeline/plugin-kit/README.md
  /usr/share/doc/qv-pipeline/plugin-kit/example/my_steps.cpp
  /lib/systemd/system/qv-pipeline@.service /lib/systemd/system/qv-tessary-nightly@.service
  /lib/systemd/system/qv-tessary-nightly@.timer /usr/share/doc/qv-pipeline/examples/qv-pipeline.env
  /lib/systemd/system/qv-tessary-push.service /lib/systemd/system/qv-tessary-push.timer
)
package_dirs=(/usr/share/qv-pipeline "/usr/lib/$multiarch/qv-pipeline"
  "/usr/lib/$multiarch/cmake/qv_pipeline" /usr/include/qv /usr/share/doc/qv-pipeline)

tmp=$(mktemp -d)
lintian_pid=""
installed=""
server_pid=""
run_env=()
cleanup() {
  if [ -n "$lintian_pid" ]; then
    kill "$lintian_pid" 2>/dev/null || true
    wait "$lintian_pid" 2>/dev/null || true
  fi
  if [ -n "$server_pid" ]; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  if [ -n "$installed" ]; then
    env -i "${run_env[@]}" /usr/bin/qv-opcua-server stop >/dev/null 2>&1 || true
    "${sudo_cmd[@]}" dpkg --purge qv-pipeline >/dev/null 2>&1 || true
  fi
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# lintian reads the package file alone; it runs while the package is used.
lintian --fail-on error "$deb" >"$tmp/lintian.log" 2>&1 &
lintian_pid=$!

echo "deb check: apt-get install"
installed=yes
# The package lies in a directory apt's own user may not read; that only
# costs a notice.
DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq "$deb" >"$tmp/apt.log" 2>&1 ||
  {
    cat "$tmp/apt.log" >&2
    fail "apt-get install failed"
  }
dpkg-query -L qv-pipeline >"$tmp/files"
for f in "${installed_files[@]}"; do
  [ -f "$f" ] || fail "not installed: $f"
done
# Where man is installed, it finds the engine's page.
if command -v man >/dev/null 2>&1; then
  man -w qv_pipeline_v2 >/dev/null || fail "man does not find qv_pipeline_v2"
fi
depends=$(dpkg-query -W -f='${Depends}' qv-pipeline)
for d in nodejs libc6 libstdc++6 libzstd1; do
  [[ "$depends" == *"$d"* ]] || fail "Depends lacks $d: $depends"
done

# The units as systemd reads them, for an instance "demo" (a template is
# verified through an instance of it), and the user they run as.
echo "deb check: systemd-analyze verify"
mkdir "$tmp/units"
for unit in qv-pipeline@.service qv-tessary-nightly@.service qv-tessary-nightly@.timer \
  qv-tessary-push.service qv-tessary-push.timer; do
  cp "/lib/systemd/system/$unit" "$tmp/units/${unit/@/@demo}"
done
(cd "$tmp/units" && SYSTEMD_LOG_LEVEL=notice systemd-analyze verify ./*) >"$tmp/verify.log" 2>&1 &&
  [ ! -s "$tmp/verify.log" ] || {
  cat "$tmp/verify.log" >&2
  fail "systemd-analyze verify complains about the units"
}
getent passwd qv >/dev/null || fail "the package made no qv user"

# A clean environment: no variable names a registry, a program or a script
# directory, and the search path holds no build tree. The OPC UA session owner
# gets a private directory of its own instead of any owner already running.
mkdir -m 700 "$tmp/run" "$tmp/home"
run_env=(PATH=/usr/bin:/bin HOME="$tmp/home" XDG_RUNTIME_DIR="$tmp/run" LANG=C.UTF-8)

echo "deb check: the demo pipeline with the installed files"
env -i "${run_env[@]}" /usr/bin/qv-opcua-demo-server --port 0 >"$tmp/endpoint" 2>"$tmp/server.log" &
server_pid=$!
endpoint=""
for _ in $(seq 1 120); do
  endpoint=$(head -n 1 "$tmp/endpoint" 2>/dev/null || true)
  [ -n "$endpoint" ] && break
  kill -0 "$server_pid" 2>/dev/null || {
    cat "$tmp/server.log" >&2
    fail "the installed demo server ended before printing its endpoint"
  }
  sleep 0.5
done
[ -n "$endpoint" ] || fail "the installed demo server printed no endpoint within 60 s"

# The installed pipeline names the catalog and the plugin directory relative to
# itself (a document's paths are always joined to its directory); its copy here
# gets this server's endpoint, and those paths as seen from the copy.
pipeline=/usr/share/qv-pipeline/examples/opcua_demo.jsonld
node - "$pipeline" "$endpoint" "$tmp/pipeline.jsonld" <<'EOF'
const fs = require("fs");
const path = require("path");
const [source, endpoint, target] = process.argv.slice(2);
const doc = JSON.parse(fs.readFileSync(source, "utf8"));
const pipeline = doc["@graph"][0];
const resolve = (p) => {
  const full = path.resolve(path.dirname(source), p);
  if (!fs.existsSync(full)) throw new Error(`${source} names ${p}, which is not installed`);
  return path.relative(path.dirname(target), full);
};
pipeline["qv:hasStepsHeader"]["qv:stepsPath"] = resolve(pipeline["qv:hasStepsHeader"]["qv:stepsPath"]);
pipeline["qv:hasPluginsHeader"]["qv:pluginPath"] = resolve(pipeline["qv:hasPluginsHeader"]["qv:pluginPath"]);
for (const node of pipeline["qv:hasNode"])
  for (const p of node["qv:hasParameter"] ?? [])
    if (p["qv:parameterName"] === "endpoint") p["qv:parameterValue"] = endpoint;
fs.writeFileSync(target, JSON.stringify(doc, null, 2));
EOF

mkdir "$tmp/demo"
(cd "$tmp/demo" && env -i "${run_env[@]}" QV_ALLOW_DIRECT_ENGINE=1 QV_OPCUA_READER_TIMEOUT_SECONDS=10 \
  /usr/bin/qv_pipeline_v2 --pipeline "$tmp/pipeline.jsonld" --iterations "$iterations" --interval 1 \
  --debug >"$tmp/engine.out" 2>"$tmp/engine.err") || {
  cat "$tmp/engine.out" "$tmp/engine.err" >&2
  fail "the installed engine failed on the demo pipeline"
}
plugin=$(grep -o -m 1 'plugin=[^ ]*' "$tmp/engine.out" | cut -d= -f2-)
[ -n "$plugin" ] &&
  [ "$(realpath "$plugin")" = "/usr/lib/$multiarch/qv-pipeline/plugins/qv_standard_steps.so" ] ||
  {
    cat "$tmp/engine.out" >&2
    fail "the engine did not bind the installed standard steps"
  }
# The first two iterations fill the three-value window.
files=$(find "$tmp/demo/workspace/opcua-demo" -name '*.parquet' | wc -l)
[ "$files" -eq $((iterations - 2)) ] || fail "expected $((iterations - 2)) Parquet files, found $files"
rows=$(node "$root/tests/duckdb/query.mjs" \
  "SELECT count(*) > 0 AS any_rows, count(*) AS rows FROM read_parquet('$tmp/demo/workspace/opcua-demo/**/*.parquet')")
[[ "$rows" == *'"any_rows":true'* ]] || fail "the stored files hold no rows: $rows"
echo "deb check: $files Parquet files stored, DuckDB reads them: $rows"

echo "deb check: the installed qv-tessary lists and verifies the store"
env -i "${run_env[@]}" /usr/bin/qv-tessary ls "$tmp/demo/workspace" opcua-demo >"$tmp/tessary.out" 2>&1 &&
  env -i "${run_env[@]}" /usr/bin/qv-tessary verify "$tmp/demo/workspace" opcua-demo >>"$tmp/tessary.out" 2>&1 ||
  {
    cat "$tmp/tessary.out" >&2
    fail "the installed qv-tessary failed on the demo's store"
  }

echo "deb check: examples/plugin-project against the installed CMake package"
example=$root/examples/plugin-project
env -i "${run_env[@]}" cmake -S "$example" -B "$tmp/example-build" -G Ninja \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
env -i "${run_env[@]}" cmake --build "$tmp/example-build" >/dev/null
mkdir "$tmp/plugins"
cp "$tmp/example-build/my_steps.so" "$tmp/plugins/"
env -i "${run_env[@]}" QV_ALLOW_DIRECT_ENGINE=1 /usr/bin/qv_pipeline_v2 \
  --pipeline "$example/pipeline.jsonld" --steps "$example/my_steps.jsonld" \
  --plugins "$tmp/plugins" >/dev/null

kill "$server_pid" 2>/dev/null || true
wait "$server_pid" 2>/dev/null || true
server_pid=""
env -i "${run_env[@]}" /usr/bin/qv-opcua-server stop >/dev/null 2>&1 || true

echo "deb check: dpkg --purge"
"${sudo_cmd[@]}" dpkg --purge qv-pipeline >/dev/null
installed=""
state=$(dpkg-query -W -f='${db:Status-Status}' qv-pipeline 2>/dev/null || true)
if [ -n "$state" ] && [ "$state" != not-installed ]; then
  fail "qv-pipeline is $state after the purge, not gone"
fi
left=()
while IFS= read -r f; do
  if [ -e "$f" ] && [ ! -d "$f" ]; then left+=("$f"); fi
done <"$tmp/files"
for d in "${package_dirs[@]}"; do
  if [ -e "$d" ]; then left+=("$d"); fi
done
[ ${#left[@]} -eq 0 ] || fail "left behind after the purge: ${left[*]}"

echo "deb check: lintian"
lintian_status=0
wait "$lintian_pid" || lintian_status=$?
lintian_pid=""
cat "$tmp/lintian.log"
[ "$lintian_status" -eq 0 ] || fail "lintian found errors (exit $lintian_status)"
# Every program has its manual page; lintian warns (no error) without one.
! grep -q "no-manual-page" "$tmp/lintian.log" || fail "lintian: a program lacks its manual page"
echo "deb check: the package installs, runs the demo and the example plugin, and purges cleanly"
