#!/usr/bin/env bash
# Runs the commands of a how-to as a reader would: every ```sh block of the page, in order,
# in one bash with -e, in an empty folder.  ZTK_SRC and ZTK_BUILD name the trees, WEB_PORT
# a free port.  Exit 77 (skipped, with the reason) when a program the page needs is missing.
# usage: run-howto.sh PAGE.md BUILD_DIR SOURCE_DIR [PROGRAM...]
set -u
page=$1
build=$(cd "$2" && pwd) || exit 1
src=$(cd "$3" && pwd) || exit 1
shift 3
for program in "$@"; do
  if ! command -v "$program" >/dev/null && [ ! -x "/usr/sbin/$program" ]; then
    echo "SKIPPED: $program is not installed (needed by $(basename "$page"))"
    exit 77
  fi
done
export PATH="$PATH:/usr/sbin"
work=$(mktemp -d "${TMPDIR:-/tmp}/ztk-howto-XXXXXX")
script="$work.sh"
{
  echo 'set -euo pipefail'
  # The ```sh blocks, as they stand on the page.
  awk '/^```sh$/ { on = 1; next } /^```/ { on = 0 } on' "$page"
} >"$script"
if [ "$(grep -c . "$script")" -le 1 ]; then
  echo "FAILED: $page has no sh block"
  exit 1
fi
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
# A process group of its own, so that whatever the page started in the background ends with it.
(cd "$work" && ZTK_SRC=$src ZTK_BUILD=$build WEB_PORT=$port exec setsid bash -x "$script") &
pid=$!
wait "$pid"
status=$?
kill -TERM -- "-$pid" 2>/dev/null
sleep 0.2
kill -KILL -- "-$pid" 2>/dev/null
rm -rf "$work" "$script"
if [ "$status" -ne 0 ]; then
  echo "FAILED: a command of $(basename "$page") failed (status $status)"
  exit 1
fi
echo "passed: $(basename "$page")"
