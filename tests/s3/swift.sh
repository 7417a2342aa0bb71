#!/usr/bin/env bash
# A single-node OpenStack Swift with its S3 API, for the object storage tests:
# every daemon on 127.0.0.1 on a free port, as the current user, all state in
# one directory.
#   tests/s3/swift.sh start DIR [--tls]   prints the S3 endpoint URL once it is
#                                 ready; with --tls over HTTPS with a certificate
#                                 made for 127.0.0.1, DIR/tls/cert.pem
#   tests/s3/swift.sh stop DIR    stops the daemons it started there, by pid
#   tests/s3/swift.sh stop-proxy DIR / start-proxy DIR   the S3 front end alone
# Access key "test:tester", secret "testing", region "us-east-1".
set -euo pipefail
command=${1:-}
dir=${2:-}
tls=${3:-}
if [ -z "$command" ] || [ -z "$dir" ]; then
  echo "usage: swift.sh start|stop|stop-proxy|start-proxy DIR" >&2
  exit 2
fi
# Debian's own interpreter: Swift's modules live in its dist-packages.
python=/usr/bin/python3

free_port() {
  "$python" -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

scheme() {
  if [ -f "$dir/tls/cert.pem" ]; then echo https; else echo http; fi
}

# Waits until the daemon accepts connections and, with a path, answers it with 200.
wait_ready() {
  local port=$1 path=${2:-}
  for _ in $(seq 1 600); do
    if "$python" - "$port" "$path" "$(scheme)" 2>/dev/null <<'PY'; then
import socket, ssl, sys, urllib.request
port, path, scheme = int(sys.argv[1]), sys.argv[2], sys.argv[3]
if path:
    urllib.request.urlopen("%s://127.0.0.1:%d%s" % (scheme, port, path), timeout=1,
                           context=ssl._create_unverified_context())
else:
    socket.create_connection(("127.0.0.1", port), timeout=1).close()
PY
      return 0
    fi
    sleep 0.1
  done
  echo "swift.sh: nothing answered on port $port within 60 s; see $dir/*.log" >&2
  return 1
}

start_daemon() {
  local name=$1
  shift
  "$@" >"$dir/$name.log" 2>&1 &
  echo $! >"$dir/$name.pid"
}

stop_daemon() {
  local name=$1
  if [ -f "$dir/$name.pid" ]; then
    local pid
    pid=$(cat "$dir/$name.pid")
    kill "$pid" 2>/dev/null || true
    for _ in $(seq 1 50); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    kill -9 "$pid" 2>/dev/null || true
    rm -f "$dir/$name.pid"
  fi
}

server_conf() {
  local kind=$1 port=$2
  cat >"$dir/$kind-server.conf" <<CONF
[DEFAULT]
bind_ip = 127.0.0.1
bind_port = $port
workers = 0
user = $(id -un)
swift_dir = $dir
devices = $dir/srv
mount_check = false
log_name = $kind-server
log_facility = LOG_LOCAL0
log_level = WARNING

[pipeline:main]
pipeline = $kind-server

[app:$kind-server]
use = egg:swift#$kind

[$kind-replicator]
[$kind-updater]
[$kind-auditor]
CONF
}

proxy_conf() {
  local certificate=""
  if [ -f "$dir/tls/cert.pem" ]; then
    certificate="cert_file = $dir/tls/cert.pem
key_file = $dir/tls/key.pem"
  fi
  cat >"$dir/proxy-server.conf" <<CONF
[DEFAULT]
bind_ip = 127.0.0.1
bind_port = $(cat "$dir/proxy.port")
workers = 0
user = $(id -un)
swift_dir = $dir
log_level = WARNING
$certificate

[pipeline:main]
pipeline = catch_errors gatekeeper healthcheck proxy-logging cache listing_formats s3api tempauth copy slo dlo proxy-logging proxy-server

[app:proxy-server]
use = egg:swift#proxy
account_autocreate = true

[filter:s3api]
use = egg:swift#s3api
location = us-east-1

[filter:tempauth]
use = egg:swift#tempauth
user_test_tester = testing .admin

[filter:catch_errors]
use = egg:swift#catch_errors
[filter:gatekeeper]
use = egg:swift#gatekeeper
[filter:healthcheck]
use = egg:swift#healthcheck
[filter:proxy-logging]
use = egg:swift#proxy_logging
[filter:cache]
use = egg:swift#memcache
memcache_servers = 127.0.0.1:$(cat "$dir/memcached.port")
[filter:listing_formats]
use = egg:swift#listing_formats
[filter:copy]
use = egg:swift#copy
[filter:slo]
use = egg:swift#slo
[filter:dlo]
use = egg:swift#dlo
CONF
}

start_proxy() {
  start_daemon proxy swift-proxy-server "$dir/proxy-server.conf"
  wait_ready "$(cat "$dir/proxy.port")" /healthcheck
}

start_all() {
  mkdir -p "$dir/srv/sda1"
  cat >"$dir/swift.conf" <<CONF
[swift-hash]
swift_hash_path_suffix = qv-test-$$
swift_hash_path_prefix = qv-test

[storage-policy:0]
name = Policy-0
default = yes
CONF
  local kind port
  for kind in account container object; do
    port=$(free_port)
    echo "$port" >"$dir/$kind.port"
    server_conf "$kind" "$port"
    (cd "$dir" && swift-ring-builder "$kind.builder" create 10 1 1 >/dev/null &&
      swift-ring-builder "$kind.builder" add "r1z1-127.0.0.1:$port/sda1" 100 >/dev/null &&
      swift-ring-builder "$kind.builder" rebalance >/dev/null) ||
      {
        echo "swift.sh: could not build the $kind ring" >&2
        exit 1
      }
  done
  free_port >"$dir/memcached.port"
  free_port >"$dir/proxy.port"
  if [ "$tls" = --tls ]; then
    mkdir -p "$dir/tls"
    openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 \
      -addext subjectAltName=IP:127.0.0.1 -keyout "$dir/tls/key.pem" -out "$dir/tls/cert.pem" \
      >/dev/null 2>&1 || {
      echo "swift.sh: could not make a certificate" >&2
      exit 1
    }
  fi
  proxy_conf
  start_daemon memcached memcached -l 127.0.0.1 -p "$(cat "$dir/memcached.port")" -U 0 -u "$(id -un)"
  for kind in account container object; do
    start_daemon "$kind" "swift-$kind-server" "$dir/$kind-server.conf"
  done
  start_proxy
  for kind in account container object; do
    wait_ready "$(cat "$dir/$kind.port")"
  done
  echo "$(scheme)://127.0.0.1:$(cat "$dir/proxy.port")"
}

case "$command" in
  start) start_all ;;
  stop)
    for name in proxy object container account memcached; do stop_daemon "$name"; done
    ;;
  stop-proxy) stop_daemon proxy ;;
  start-proxy)
    start_proxy
    echo "$(scheme)://127.0.0.1:$(cat "$dir/proxy.port")"
    ;;
  *)
    echo "usage: swift.sh start|stop|stop-proxy|start-proxy DIR" >&2
    exit 2
    ;;
esac
