#!/bin/sh
# Load tools and the reference proxy for bench/: wrk, h2load (nghttp2-client), nginx.
set -eu
missing=""
for p in wrk nghttp2-client nginx; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing="$missing $p"
  fi
done
if [ -n "$missing" ]; then
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update
  # shellcheck disable=SC2086
  $SUDO apt-get install -y --no-install-recommends $missing
  # The package starts a system nginx on port 80; the benchmarks run their own.
  if command -v systemctl >/dev/null 2>&1; then $SUDO systemctl disable --now nginx 2>/dev/null || true; fi
  $SUDO service nginx stop 2>/dev/null || true
fi
