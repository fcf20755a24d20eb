#!/bin/sh
# Load benchmark of the HTTP layer on loopback, in one run: GET /health on
# http_bench_server (our listener, sessions, router and CORS) and on nginx
# answering the same body with the same CORS headers. Both get the same
# cores and one worker (nginx) or loop thread (ours) per core: by default
# the load tool runs on core 0 and the servers on the others (LAYOUT=pinned);
# LAYOUT=shared puts everything on every core.
#
# Cells: HTTP/1.1 keep-alive with wrk (1 thread; 64 and 1 connections),
# HTTP/1.1 and h2c with h2load (64 connections; h2c also 4 connections x 16
# streams). Each cell runs ROUNDS times for each server, alternating between
# them, DURATION seconds after WARMUP seconds; the table shows medians.
#
# Usage: bench/http/run.sh [build-dir]   (default build/release; needs the
# http_bench_server target: `make bench`, and scripts/bench-deps.sh)
# Environment: DURATION (default 10), WARMUP (default 2), ROUNDS (default 3),
# LAYOUT (pinned or shared, see bench/lib.sh).
set -eu

ROOT=$(cd "$(dirname "$0")/../.." && pwd)
# shellcheck source=bench/lib.sh
. "$ROOT/bench/lib.sh"
BUILD=${1:-$ROOT/build/release}
DURATION=${DURATION:-10}
WARMUP=${WARMUP:-2}
ROUNDS=${ROUNDS:-3}
SERVER="$BUILD/bench/http/http_bench_server"
require_tools wrk h2load nginx curl python3
[ -x "$SERVER" ] || { echo "build http_bench_server in $BUILD first" >&2; exit 1; }
set_layout pinned

WORK=$(mktemp -d)
PIDS=""
cleanup() {
  stop_pids
  reap_pids
  rm -rf "$WORK"
}
trap cleanup EXIT INT TERM

# Our server.
$ON_SERVERS "$SERVER" "$WORKERS" >"$WORK/server.out" &
PIDS="$PIDS $!"
OUR_PORT=$(announced_port "$WORK/server.out")

# nginx with its own prefix and configuration, kept in the foreground of its
# own process so that its pid is ours to stop.
NGINX_H1=$(free_port)
NGINX_H2=$(free_port)
mkdir -p "$WORK/nginx/logs"
cat >"$WORK/nginx/nginx.conf" <<NGINX
worker_processes $WORKERS;
pid $WORK/nginx/nginx.pid;
error_log $WORK/nginx/logs/error.log warn;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $WORK/nginx/body;
  proxy_temp_path $WORK/nginx/proxy;
  fastcgi_temp_path $WORK/nginx/fastcgi;
  uwsgi_temp_path $WORK/nginx/uwsgi;
  scgi_temp_path $WORK/nginx/scgi;
  keepalive_requests 100000000;
  server {
    listen 127.0.0.1:$NGINX_H1;
    listen 127.0.0.1:$NGINX_H2 http2;
    location = /health {
      default_type application/json;
      add_header access-control-allow-origin "*";
      add_header vary "origin, access-control-request-method, access-control-request-headers";
      return 200 '{"service":"quorvel","status":"healthy","version":"0.1.0"}';
    }
  }
}
NGINX
$ON_SERVERS nginx -p "$WORK/nginx" -c "$WORK/nginx/nginx.conf" -g 'daemon off;' 2>"$WORK/nginx/stderr" &
PIDS="$PIDS $!"
wait_port "$OUR_PORT"
wait_port "$NGINX_H1"
wait_port "$NGINX_H2"

# Same answer from both.
for url in "http://127.0.0.1:$OUR_PORT/health" "http://127.0.0.1:$NGINX_H1/health"; do
  curl -fsS "$url" | grep -q '"status":"healthy"' || { echo "unexpected answer from $url" >&2; exit 1; }
done

# "req/s p50_ms p99_ms ok|errors" of one wrk run (--latency gives the percentiles).
wrk_cell() {  # connections url
  $ON_LOAD wrk -t1 -c"$1" -d"${WARMUP}s" "$2" >/dev/null 2>&1 || true
  $ON_LOAD wrk -t1 -c"$1" -d"${DURATION}s" --latency "$2" >"$WORK/wrk.out" 2>&1
  python3 - "$WORK/wrk.out" <<'PY'
import re, sys
text = open(sys.argv[1]).read()
def ms(label):
    m = re.search(r"^\s*%s\s+([\d.]+)(us|ms|s)\s*$" % label, text, re.M)
    value, unit = float(m.group(1)), m.group(2)
    return value / 1000 if unit == "us" else value * 1000 if unit == "s" else value
rate = float(re.search(r"Requests/sec:\s*([\d.]+)", text).group(1))
bad = re.search(r"Non-2xx or 3xx responses|Socket errors", text)
print("%.0f %.3f %.3f %s" % (rate, ms("50%"), ms("99%"), "errors" if bad else "ok"))
PY
}

# The same from h2load; percentiles from its per-request log.
h2load_cell() {  # "h2load options" url
  # shellcheck disable=SC2086
  $ON_LOAD h2load $1 -D "$WARMUP" "$2" >/dev/null 2>&1 || true
  rm -f "$WORK/h2load.log"
  # shellcheck disable=SC2086
  $ON_LOAD h2load $1 -D "$DURATION" --log-file="$WORK/h2load.log" "$2" >"$WORK/h2load.out" 2>&1
  python3 - "$WORK/h2load.out" "$WORK/h2load.log" <<'PY'
import re, sys
text = open(sys.argv[1]).read()
rate = float(re.search(r"finished in [^,]+, ([\d.]+) req/s", text).group(1))
durations = sorted(int(line.split("\t")[2]) for line in open(sys.argv[2]) if line.strip())
def pct(p):
    return durations[min(len(durations) - 1, int(len(durations) * p))] / 1000.0
m = re.search(r"requests: (\d+) total, \d+ started, (\d+) done, (\d+) succeeded", text)
ok = m and m.group(2) == m.group(3)
print("%.0f %.3f %.3f %s" % (rate, pct(0.50), pct(0.99), "ok" if ok else "errors"))
PY
}

# Median of each figure over the rounds of one cell, ours and nginx
# measured alternately so that both see the same machine.
cell() {  # label kind(wrk|h2load) "args" our-url nginx-url
  label=$1; kind=$2; args=$3; ours_url=$4; nginx_url=$5
  : >"$WORK/ours.txt"; : >"$WORK/nginx.txt"
  r=0
  while [ $r -lt "$ROUNDS" ]; do
    if [ "$kind" = wrk ]; then
      wrk_cell "$args" "$ours_url" >>"$WORK/ours.txt"
      wrk_cell "$args" "$nginx_url" >>"$WORK/nginx.txt"
    else
      h2load_cell "$args" "$ours_url" >>"$WORK/ours.txt"
      h2load_cell "$args" "$nginx_url" >>"$WORK/nginx.txt"
    fi
    r=$((r + 1))
  done
  python3 - "$label" "$WORK/ours.txt" "$WORK/nginx.txt" <<'PY'
import statistics, sys
def load(path):
    rows = [line.split() for line in open(path) if line.strip()]
    med = [statistics.median(float(row[i]) for row in rows) for i in range(3)]
    return med, all(row[3] == "ok" for row in rows)
(ours, ours_ok), (nginx, nginx_ok) = load(sys.argv[2]), load(sys.argv[3])
print("| %s | %.0f | %.2f / %.2f | %.0f | %.2f / %.2f | %.2f | %.2f |" % (
    sys.argv[1], ours[0], ours[1], ours[2], nginx[0], nginx[1], nginx[2], ours[0] / nginx[0], ours[2] / nginx[2]))
if not (ours_ok and nginx_ok):
    print("(errors in the cell above: ours %s, nginx %s)" % (ours_ok, nginx_ok))
PY
}

if [ "$LAYOUT" = pinned ]; then
  where="load tool on core 0, servers on the other $WORKERS core(s) with $WORKERS worker(s) each"
else
  where="$WORKERS cores shared by servers and load tool, $WORKERS workers each"
fi
echo "HTTP layer, GET /health; $where;" \
  "median of $ROUNDS alternating rounds of ${DURATION} s (after ${WARMUP} s warm-up) per cell"
echo
echo "| cell | ours req/s | ours p50 / p99 ms | nginx req/s | nginx p50 / p99 ms | req/s ours/nginx | p99 ours/nginx |"
echo "|---|---|---|---|---|---|---|"
OURS="http://127.0.0.1:$OUR_PORT/health"
NGINX1="http://127.0.0.1:$NGINX_H1/health"
NGINX2="http://127.0.0.1:$NGINX_H2/health"
cell "HTTP/1.1 keep-alive, wrk, 64 conn" wrk 64 "$OURS" "$NGINX1"
cell "HTTP/1.1 keep-alive, wrk, 1 conn" wrk 1 "$OURS" "$NGINX1"
cell "HTTP/1.1, h2load --h1, 64 conn" h2load "--h1 -c64 -m1" "$OURS" "$NGINX1"
cell "h2c, h2load, 64 conn x 1 stream" h2load "-c64 -m1" "$OURS" "$NGINX2"
cell "h2c, h2load, 4 conn x 16 streams" h2load "-c4 -m16" "$OURS" "$NGINX2"
