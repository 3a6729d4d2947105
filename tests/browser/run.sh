#!/usr/bin/env bash
# Runs the browser test; exit 77 (skipped, with the reason) when node is missing.
# usage: run.sh BUILD_DIR SOURCE_DIR OUT_DIR
set -u
node=$(command -v node || true)
if [ -z "$node" ]; then
  echo "SKIPPED: node is not installed (Debian package nodejs)"
  exit 77
fi
exec "$node" "$(dirname "$0")/site.test.mjs" "$@"
