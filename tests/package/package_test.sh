#!/usr/bin/env bash
# The Debian package as a machine gets it: built with CPack from this build, installed with
# dpkg, ztk-txr run from the installed paths against the installed simulator, then removed
# with nothing of it left.  Skipped, with the reason, where it cannot run: not root, no
# dpkg, or a ztk package already installed (which the test would replace).
#
# usage: package_test.sh BUILD_DIR WORK_DIR
set -uo pipefail
export LC_ALL=C
build=$1 work=$2

[ "$(id -u)" = 0 ] || { echo "SKIPPED: installing a package needs root"; exit 77; }
for c in dpkg dpkg-deb cpack; do
  command -v "$c" >/dev/null || { echo "SKIPPED: $c is not installed"; exit 77; }
done
command -v dpkg-shlibdeps >/dev/null || { echo "SKIPPED: dpkg-shlibdeps is not installed (Debian package dpkg-dev)"; exit 77; }

# One run at a time on a machine: every build tree installs the same package.
exec 9>/tmp/ztk-package-test.lock
flock 9

if dpkg-query -W -f='${Status}' ztk 2>/dev/null | grep -q "install ok installed"; then
  echo "SKIPPED: a ztk package is already installed; remove it (dpkg -r ztk) to run this test"
  exit 77
fi

fail() {
  echo "FAILED: $*"
  [ -f "$work/out" ] && { echo "--- output:"; cat "$work/out"; }
  exit 1
}
rm -rf "$work"
mkdir -p "$work"

# dpkg takes its own lock; another installation on the machine may hold it for a while.
dpkg_retry() {
  for _ in $(seq 60); do
    dpkg "$@" >"$work/dpkg.out" 2>&1 && return 0
    grep -q 'lock' "$work/dpkg.out" || { cat "$work/dpkg.out"; return 1; }
    sleep 2
  done
  cat "$work/dpkg.out"
  return 1
}

sim_pid=
finish() {
  [ -z "$sim_pid" ] || { kill "$sim_pid" 2>/dev/null; wait "$sim_pid" 2>/dev/null; }
  if dpkg-query -W -f='${Status}' ztk 2>/dev/null | grep -q "install ok installed"; then
    dpkg_retry --purge ztk >/dev/null || echo "could not remove the ztk package: dpkg --purge ztk"
  fi
}
trap finish EXIT

cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/package" >"$work/out" 2>&1 ||
  fail "cpack failed"
deb=$(ls "$work"/package/*.deb 2>/dev/null | head -1)
[ -n "$deb" ] || fail "cpack made no .deb"
dpkg-deb -c "$deb" >"$work/contents" || fail "dpkg-deb cannot read $deb"
for want in 'usr/bin/ztk-txr$' 'usr/bin/ztk-hostsim$' 'usr/bin/ztk-cgi$' \
  'usr/lib/.*libztkutil\.so\.1\.0\.0$' 'usr/lib/.*libztktran\.so\.1 -> ' \
  'usr/include/ztk/ztktran_all\.h$' 'usr/lib/.*cmake/ztk/ztkConfig\.cmake$' \
  'usr/lib/.*pkgconfig/ztktran\.pc$' 'usr/share/ztk/tables/.*\.tbl$' \
  'usr/share/ztk/descriptors/partinq\.desc$' 'usr/share/doc/ztk/ztk-txr\.md$'; do
  grep -qE "$want" "$work/contents" || fail "the package lacks /$want/"
done
if grep -q 'usr/bin/ztk-fcgi$' "$work/contents"; then
  for want in 'lib/systemd/system/ztk-fcgi\.service$' 'lib/systemd/system/ztk-fcgi\.socket$' \
    'usr/share/doc/ztk/examples/nginx-ztk\.conf$'; do
    grep -qE "$want" "$work/contents" || fail "the package lacks /$want/ beside ztk-fcgi"
  done
fi

dpkg_retry -i "$deb" || fail "dpkg -i $deb failed"
# The example nginx site, as installed, is one nginx takes.
site=/usr/share/doc/ztk/examples/nginx-ztk.conf
nginx=$(command -v nginx || echo /usr/sbin/nginx)
if [ -f "$site" ] && [ -x "$nginx" ] && [ -f /etc/nginx/fastcgi_params ]; then
  mkdir -p "$work/nginx/logs"
  cp /etc/nginx/fastcgi_params "$work/nginx/"
  printf 'pid %s/nginx.pid;\nerror_log %s/logs/error.log;\nevents {}\nhttp { access_log off; include %s; }\n' \
    "$work/nginx" "$work/nginx" "$site" >"$work/nginx/nginx.conf"
  "$nginx" -t -c "$work/nginx/nginx.conf" -p "$work/nginx" >"$work/out" 2>&1 ||
    fail "nginx refuses the example site $site"
fi
lib=$(dpkg -L ztk | grep -E '/libztkutil\.so\.1\.0\.0$' | head -1)
objdump -p "$lib" | grep -qE 'SONAME +libztkutil\.so\.1$' || fail "$lib has no SONAME libztkutil.so.1"

# The installed programs, from their installed places and nothing else: no registry of the
# machine, no library path.
: >"$work/registry"
export ZTK_REGISTRY=$work/registry
unset LD_LIBRARY_PATH
. "$(dirname "$0")/../../tools/hostsim/hostsim-start.sh"
hostsim_start /usr/bin/ztk-hostsim "$work/sim.fifo" --log "$work/hostsim.log"
[ -n "$sim_port" ] || fail "the installed simulator did not start: $sim_line"
port=$sim_port
(cd "$work" && /usr/bin/ztk-txr --host 127.0.0.1 --port "$port" --txr TXR1 --desc partinq \
  PARTNO=AB100) >"$work/out" 2>&1 || fail "the installed ztk-txr failed"
grep -q '^DESCR=HEX BOLT M8 X 40$' "$work/out" || fail "the installed ztk-txr did not show the part"
kill "$sim_pid"
wait "$sim_pid" 2>/dev/null
sim_pid=

dpkg_retry --purge ztk || fail "dpkg --purge ztk failed"
[ ! -e /usr/bin/ztk-txr ] || fail "/usr/bin/ztk-txr is still there after dpkg --purge"
echo "ok: package $(basename "$deb") installed, run and removed"
