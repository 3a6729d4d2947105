#!/usr/bin/env bash
# The one list of what the build, the demo, the tests and CI need from the system, and the
# step that checks it before they start.
#
#   prereqs.sh check TARGET    install what TARGET lacks when run as root (Debian packages,
#                              then `npm ci` in tests/browser for the browser test);
#                              otherwise print the one apt-get line that installs it and
#                              exit 1
#   prereqs.sh list TARGET     print TARGET's Debian packages, one line
#
# TARGET is one of demo (and build), test (and ci: the same list), lint, package.
set -euo pipefail
cd "$(dirname "$0")/.."

# demo: configure and build the libraries, ztk-hostsim and ztk-cgi.  libssl-dev: the host
# client's TLS connections and the simulator's.
demo_pkgs=(cmake g++ make pkg-config libssl-dev)
# test: everything the whole suite runs, and `make bench` and `make fuzz-ci` besides.
#   python3                          the benchmark table, the tests' free ports
#   valgrind                         memcheck of whole conversations (cgi.valgrind.*)
#   libgtest-dev libgmock-dev        the unit and integration tests
#   libbenchmark-dev                 bench/
#   openssl                          the tests' throwaway certificates
#   clang-14 libclang-rt-14-dev llvm-14   libFuzzer, the sanitizers and their symbolizer
#   clang-format-14 clang-tidy-14    style.format and `make lint`
#   lighttpd chromium                the sample site and the browser test
#   libfcgi-dev libfcgi-bin spawn-fcgi   the FastCGI server and its tests
#   libhiredis-dev redis-server      the Redis conversation store and its tests
#   nginx apache2 curl               the deployment tests (tests/deploy), make serve SERVER=nginx
#   wrk                              the load tests and the throughput rows of bench/web
#   dpkg-dev file                    `make package` (dpkg-shlibdeps) and its test
#   curl                             the how-to pages' commands (tests/docs)
test_pkgs=("${demo_pkgs[@]}" python3 valgrind libgtest-dev libgmock-dev libbenchmark-dev openssl
           clang-14 libclang-rt-14-dev llvm-14 clang-format-14 clang-tidy-14 lighttpd chromium
           libfcgi-dev libfcgi-bin spawn-fcgi libhiredis-dev redis-server nginx apache2 wrk
           dpkg-dev file curl)
lint_pkgs=("${demo_pkgs[@]}" clang-tidy-14)
package_pkgs=("${demo_pkgs[@]}" dpkg-dev file)

mode=${1:?usage: prereqs.sh check|list TARGET}
target=${2:?usage: prereqs.sh check|list TARGET}
case "$target" in
  demo | build) pkgs=("${demo_pkgs[@]}") ;;
  test | ci) pkgs=("${test_pkgs[@]}") ;;
  lint) pkgs=("${lint_pkgs[@]}") ;;
  package) pkgs=("${package_pkgs[@]}") ;;
  *) echo "prereqs.sh: unknown target $target (demo, test, ci, lint, package)" >&2; exit 2 ;;
esac
browser=no
case "$target" in test | ci) browser=yes ;; esac

if [ "$mode" = list ]; then
  echo "${pkgs[*]}"
  exit 0
fi
[ "$mode" = check ] || { echo "prereqs.sh: unknown mode $mode (check, list)" >&2; exit 2; }

missing=()
if command -v dpkg-query >/dev/null; then
  for p in "${pkgs[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
else
  # Not a Debian system: only the commands can be looked for.
  for c in cmake g++ make; do
    command -v "$c" >/dev/null || { echo "make $target needs $c: install it" >&2; exit 1; }
  done
fi
if [ "$browser" = yes ]; then
  # The browser test runs on node with npm; a node installed otherwise brings its own npm,
  # and Debian's npm is installed only where there is none (it conflicts with some nodes).
  command -v node >/dev/null || missing+=(nodejs)
  command -v npm >/dev/null || missing+=(npm)
fi

if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" != 0 ]; then
    echo "make $target needs Debian packages that are not installed; install them with:" >&2
    echo "  sudo apt-get install -y --no-install-recommends ${missing[*]}" >&2
    exit 1
  fi
  echo "== installing for make $target: ${missing[*]}"
  # Installing a server package (nginx, apache2, redis-server) must neither start nor fail
  # on its service: a policy that forbids starts, for the time of the installation only.
  policy=/usr/sbin/policy-rc.d
  own_policy=no
  if [ ! -e "$policy" ]; then
    printf '#!/bin/sh\n# written by ztk tools/prereqs.sh for one installation\nexit 101\n' >"$policy"
    chmod 755 "$policy"
    own_policy=yes
  fi
  remove_policy() { [ "$own_policy" = no ] || rm -f "$policy"; }
  trap remove_policy EXIT
  export DEBIAN_FRONTEND=noninteractive
  apt-get update
  apt-get install -y --no-install-recommends "${missing[@]}"
  remove_policy
  trap - EXIT
fi

if [ "$browser" = yes ] && command -v npm >/dev/null &&
  [ ! -f tests/browser/node_modules/.package-lock.json -o tests/browser/package-lock.json -nt tests/browser/node_modules/.package-lock.json ]; then
  # The browser test's driver, exactly as locked; playwright-core uses the chromium above.
  (cd tests/browser && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund) ||
    echo "npm ci in tests/browser failed: the browser test will report itself skipped" >&2
fi
exit 0
