#!/bin/sh
# Installs every Debian package that building, running and testing quorvel needs.
# Idempotent: packages already present are skipped, the index is refreshed once.
set -eu

PACKAGES="
build-essential cmake ninja-build pkg-config ccache git
libboost1.81-dev libnghttp2-dev libcurl4-openssl-dev libssl-dev zlib1g-dev
libsimdjson-dev nlohmann-json3-dev libyaml-cpp-dev libcli11-dev
libspdlog-dev libfmt-dev
libgtest-dev libgmock-dev libbenchmark-dev
clang libclang-rt-14-dev
curl nghttp2-client openssl ca-certificates
"
# Node.js and npm drive the client-compatibility test; keep a preinstalled
# Node.js (it may come with its own npm) and fall back to Debian's packages.
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  PACKAGES="$PACKAGES nodejs npm"
fi

missing=""
for p in $PACKAGES; do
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
fi
