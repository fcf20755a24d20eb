#!/bin/sh
# Installs the Node.js packages of the client-compatibility tests from their lock file.
set -eu
cd "$(dirname "$0")/.."
for dir in tests/clients; do
  if [ -f "$dir/package-lock.json" ]; then
    (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error)
  fi
done
