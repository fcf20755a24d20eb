#!/bin/sh
# Load benchmark of non-streaming chat completions on loopback, in one run:
# the fast fake upstream called directly, through nginx as a plain reverse
# proxy, and through quorvel. Bodies of ~1 KB and ~200 KB, 1 and 64
# connections, wrk with one thread. By default all of them share every core,
# one worker (nginx) or event loop (quorvel) per core (LAYOUT=shared): three
# busy processes cannot each have a core of their own on a 2-core machine,
# and this is how the gateway runs beside its clients. LAYOUT=pinned puts wrk
# and the fake upstream on core 0 and the proxies on the others (see
# set_layout in bench/lib.sh).
#
# Usage: bench/chat/run.sh [build-dir]   (default build/release; needs the
# quorvel and chat_fake_upstream targets: `make bench`, then scripts/bench-deps.sh)
# Each cell runs ROUNDS times (direct, nginx, quorvel in turn each round); the
# table shows the median of each figure over the rounds, since one run on a
# shared 2-core VM can swing by half.
# Environment: DURATION (seconds per cell, default 10), WARMUP (default 2),
# ROUNDS (default 3), BODIES (default "1k 200k"), CONNECTIONS (default "1 64"), QUORVEL_ENV (extra environment for the quorvel process, for example
# "GLIBC_TUNABLES=glibc.malloc.mmap_threshold=4194304:glibc.malloc.trim_threshold=268435456").
set -eu

ROOT=$(cd "$(dirname "$0")/../.." && pwd)
# shellcheck source=bench/lib.sh
. "$ROOT/bench/lib.sh"
BUILD=${1:-$ROOT/build/release}
DURATION=${DURATION:-10}
WARMUP=${WARMUP:-2}
ROUNDS=${ROUNDS:-3}
QUORVEL="$BUILD/src/quorvel"
FAKE="$BUILD/bench/chat/chat_fake_upstream"
require_tools wrk nginx python3
set_layout shared
[ -x "$QUORVEL" ] && [ -x "$FAKE" ] || { echo "build quorvel and chat_fake_upstream in $BUILD first" >&2; exit 1; }

WORK=$(mktemp -d)
PIDS=""
cleanup() {
  stop_pids
  stop_nginx "$WORK/nginx.pid"
  rm -rf "$WORK"
}
trap cleanup EXIT INT TERM

rss_kb() { awk '/^VmRSS/ {print $2}' "/proc/$1/status"; }
# CPU time (user + system) of a process, in clock ticks.
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }

# The fake upstream.
$ON_LOAD "$FAKE" 1 >"$WORK/fake.out" &
FAKE_PID=$!; PIDS="$PIDS $FAKE_PID"
FAKE_PORT=$(announced_port "$WORK/fake.out")

# quorvel in front of it (default log level: its INFO lines are part of the cost).
Q_PORT=$(free_port)
cat >"$WORK/quorvel.yaml" <<EOF
server:
  bind: "127.0.0.1:$Q_PORT"
  upstream_url: "http://127.0.0.1:$FAKE_PORT/v1"
llm:
  endpoint: "http://127.0.0.1:9/v1/chat/completions"
EOF
# shellcheck disable=SC2086
$ON_SERVERS env ${QUORVEL_ENV:-} "$QUORVEL" --config "$WORK/quorvel.yaml" >/dev/null 2>"$WORK/quorvel.err" &
Q_PID=$!; PIDS="$PIDS $Q_PID"
wait_port "$Q_PORT"

# nginx as a plain reverse proxy: upstream keep-alive, no buffering.
N_PORT=$(free_port)
cat >"$WORK/nginx.conf" <<EOF
worker_processes $WORKERS;
pid $WORK/nginx.pid;
error_log $WORK/nginx-error.log warn;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $WORK/nginx-body;
  proxy_temp_path $WORK/nginx-proxy;
  client_max_body_size 4m;
  client_body_buffer_size 512k;
  upstream fake { server 127.0.0.1:$FAKE_PORT; keepalive 64; }
  server {
    listen 127.0.0.1:$N_PORT;
    location / {
      proxy_pass http://fake;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
      proxy_buffering off;
    }
  }
}
EOF
$ON_SERVERS nginx -c "$WORK/nginx.conf" -p "$WORK"
wait_port "$N_PORT"

python3 "$ROOT/bench/chat/make_body.py" 1024 "$WORK/body-1k.json"
python3 "$ROOT/bench/chat/make_body.py" 204800 "$WORK/body-200k.json"

Q_RSS_IDLE=$(rss_kb "$Q_PID")
Q_TICKS=0
Q_REQUESTS=0
TICKS_PER_SECOND=$(getconf CLK_TCK)

# warm <port> <body> <connections>
warm() {
  BODY_FILE="$WORK/body-$2.json" $ON_LOAD wrk -t1 -c"$3" -d"${WARMUP}s" -s "$ROOT/bench/chat/post.lua" \
    "http://127.0.0.1:$1/v1/chat/completions" >/dev/null
}
# cell <port> <body> <connections>: prints "requests seconds p50 p99 errors non2xx".
cell() {
  BODY_FILE="$WORK/body-$2.json" $ON_LOAD wrk -t1 -c"$3" -d"${DURATION}s" -s "$ROOT/bench/chat/post.lua" \
    "http://127.0.0.1:$1/v1/chat/completions" |
    sed -n 's/^RESULT requests=\([0-9]*\) seconds=\([0-9.]*\) p50_us=\([0-9]*\) p99_us=\([0-9]*\) errors=\([0-9]*\) non2xx=\([0-9]*\)$/\1 \2 \3 \4 \5 \6/p'
}

echo "Layout: $LAYOUT ($WORKERS worker(s) per proxy)."
echo "Median of $ROUNDS rounds of ${DURATION} s (after ${WARMUP} s of warm-up) per cell; added latency is against the direct call of the same round."
echo
echo "| body | conns | direct req/s | direct p50/p99 µs | nginx req/s | nginx added p50 / p99 µs | quorvel req/s | quorvel added p50 / p99 µs | quorvel/nginx req/s | errors (n/q) |"
echo "|---|---|---|---|---|---|---|---|---|---|"
for body in ${BODIES:-1k 200k}; do
  for conns in ${CONNECTIONS:-1 64}; do
    : >"$WORK/rounds"
    round=0
    while [ "$round" -lt "$ROUNDS" ]; do
      round=$((round + 1))
      warm "$FAKE_PORT" "$body" "$conns"
      set -- $(cell "$FAKE_PORT" "$body" "$conns"); d_req=$1 d_s=$2 d_p50=$3 d_p99=$4
      warm "$N_PORT" "$body" "$conns"
      set -- $(cell "$N_PORT" "$body" "$conns"); n_req=$1 n_s=$2 n_p50=$3 n_p99=$4 n_err=$(($5 + $6))
      warm "$Q_PORT" "$body" "$conns"
      before=$(cpu_ticks "$Q_PID")
      set -- $(cell "$Q_PORT" "$body" "$conns"); q_req=$1 q_s=$2 q_p50=$3 q_p99=$4 q_err=$(($5 + $6))
      Q_TICKS=$((Q_TICKS + $(cpu_ticks "$Q_PID") - before))
      Q_REQUESTS=$((Q_REQUESTS + q_req))
      echo "$d_req $d_s $d_p50 $d_p99 $n_req $n_s $n_p50 $n_p99 $q_req $q_s $q_p50 $q_p99 $n_err $q_err" >>"$WORK/rounds"
    done
    python3 - "$body" "$conns" "$WORK/rounds" <<'EOF'
import statistics
import sys
body, conns, path = sys.argv[1:4]
rows = [list(map(float, line.split())) for line in open(path) if line.strip()]
rate = lambda n, s: n / s if s else 0
# Per round: rates, and added latency against the direct call of the same round.
d_rate = [rate(r[0], r[1]) for r in rows]
n_rate = [rate(r[4], r[5]) for r in rows]
q_rate = [rate(r[8], r[9]) for r in rows]
med = statistics.median
d_p50, d_p99 = med(r[2] for r in rows), med(r[3] for r in rows)
n_add50, n_add99 = med(r[6] - r[2] for r in rows), med(r[7] - r[3] for r in rows)
q_add50, q_add99 = med(r[10] - r[2] for r in rows), med(r[11] - r[3] for r in rows)
ratio = med(q / n if n else 0 for q, n in zip(q_rate, n_rate))
errors = f"{sum(int(r[12]) for r in rows)} / {sum(int(r[13]) for r in rows)}"
print(f"| {body} | {conns} | {med(d_rate):,.0f} | {d_p50:.0f} / {d_p99:.0f} | {med(n_rate):,.0f} | "
      f"{n_add50:+.0f} / {n_add99:+.0f} | {med(q_rate):,.0f} | {q_add50:+.0f} / {q_add99:+.0f} | "
      f"{ratio:.2f} | {errors} |")
EOF
  done
done

echo
echo "quorvel RSS idle: $((Q_RSS_IDLE / 1024)) MiB, after the run: $(( $(rss_kb "$Q_PID") / 1024 )) MiB"
python3 -c "print(f'quorvel CPU per request: {$Q_TICKS / $TICKS_PER_SECOND * 1e6 / max(1, $Q_REQUESTS):.0f} µs over {$Q_REQUESTS} measured requests')"
