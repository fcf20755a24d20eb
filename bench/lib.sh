# Helpers shared by the load scripts (bench/*/run.sh), which source this file
# after setting `set -eu`. POSIX sh. The scripts keep the pids of the
# processes they start in PIDS.

# Exits the script unless every tool named is on PATH.
require_tools() {
  for tool in "$@"; do
    command -v "$tool" >/dev/null 2>&1 || { echo "missing $tool: run scripts/bench-deps.sh" >&2; exit 1; }
  done
}

# A TCP port on 127.0.0.1 that was free a moment ago.
free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'
}

# Returns once something accepts connections on 127.0.0.1:<port>; exits the
# script after 10 s without.
wait_port() {
  i=0
  while ! python3 -c "import socket; socket.create_connection(('127.0.0.1',$1),0.2)" 2>/dev/null; do
    i=$((i + 1)); [ $i -lt 50 ] || { echo "nothing listens on $1" >&2; exit 1; }
    sleep 0.2
  done
}

# The port a bench server announces with a line "port=<n>" in <file>, its
# standard output. Fails after 5 s without one; used as PORT=$(announced_port
# file), that failure stops a `set -e` script.
announced_port() {
  i=0
  while ! grep -q '^port=' "$1"; do i=$((i + 1)); [ $i -lt 50 ] || exit 1; sleep 0.1; done
  sed -n 's/^port=//p' "$1"
}

# Sends SIGTERM to every process in PIDS; ones already gone are skipped.
stop_pids() {
  for pid in $PIDS; do kill "$pid" 2>/dev/null || true; done
}

# Waits until the processes in PIDS (children of this shell) have ended.
reap_pids() {
  for pid in $PIDS; do wait "$pid" 2>/dev/null || true; done
}

# Stops a daemonised nginx through the pid file it was configured to write,
# if it got as far as writing it.
stop_nginx() {
  if [ -f "$1" ]; then kill "$(cat "$1")" 2>/dev/null || true; fi
}

# Where the load tool and the servers under test run, from LAYOUT (default
# $1):
# - "pinned" (needs two or more cores): the load tool (and any fake
#   upstream) on core 0, the servers on the other cores with one worker per
#   core, so that the tool never takes CPU time from the server it measures;
# - "shared": everything on every core, one worker per core.
# Sets LAYOUT, WORKERS, ON_LOAD and ON_SERVERS (command prefixes, empty when
# shared).
set_layout() {
  cores=$(nproc)
  LAYOUT=${LAYOUT:-$1}
  if [ "$LAYOUT" = pinned ] && [ "$cores" -ge 2 ]; then
    WORKERS=$((cores - 1))
    ON_LOAD="taskset -c 0"
    ON_SERVERS="taskset -c 1-$((cores - 1))"
  else
    LAYOUT=shared
    WORKERS=$cores
    ON_LOAD=""
    ON_SERVERS=""
  fi
}
