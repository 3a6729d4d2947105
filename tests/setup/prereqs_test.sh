#!/usr/bin/env bash
# tools/prereqs.sh as a user without root meets it: a missing package stops `make demo`
# and `make test` with the one apt-get line that installs it, nothing installed; with
# everything there it passes quietly.  The system is stood in for by commands of our own
# first in PATH (id, dpkg-query, apt-get), so the machine's packages are not touched.
#
# usage: prereqs_test.sh SOURCE_DIR WORK_DIR
set -uo pipefail
src=$1 work=$2
rm -rf "$work"
mkdir -p "$work/bin"
fail() { echo "FAILED: $*"; [ -f "$work/out" ] && cat "$work/out"; exit 1; }

cat >"$work/bin/id" <<'SH'
#!/bin/sh
echo 1000
SH
# Every package is installed but the ones named in $MISSING.
cat >"$work/bin/dpkg-query" <<'SH'
#!/bin/sh
for p in $MISSING; do [ "$p" = "$3" ] && exit 1; done
printf 'install ok installed'
SH
cat >"$work/bin/apt-get" <<SH
#!/bin/sh
echo "apt-get \$*" >>"$work/apt-get.calls"
SH
chmod +x "$work/bin/"*
export PATH=$work/bin:$PATH

MISSING="libssl-dev pkg-config" bash "$src/tools/prereqs.sh" check demo >"$work/out" 2>&1
[ $? = 1 ] || fail "a missing package did not stop make demo"
grep -qx '  sudo apt-get install -y --no-install-recommends pkg-config libssl-dev' "$work/out" ||
  fail "no apt-get line for the missing packages"
MISSING="libgtest-dev" bash "$src/tools/prereqs.sh" check test >"$work/out" 2>&1
[ $? = 1 ] || fail "a missing package did not stop make test"
grep -q 'make test needs' "$work/out" && grep -q 'no-install-recommends libgtest-dev$' "$work/out" ||
  fail "no apt-get line for make test"
# make demo does not need what only the tests need.
MISSING="libgtest-dev valgrind" bash "$src/tools/prereqs.sh" check demo >"$work/out" 2>&1 ||
  fail "make demo asked for a test prerequisite"
[ ! -e "$work/apt-get.calls" ] || fail "apt-get was run without root: $(cat "$work/apt-get.calls")"
for p in redis-server nginx apache2 wrk spawn-fcgi libfcgi-dev libhiredis-dev chromium valgrind; do
  bash "$src/tools/prereqs.sh" list ci | tr ' ' '\n' | grep -qx "$p" || fail "the CI list lacks $p"
done
echo "ok"
