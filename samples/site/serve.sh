#!/usr/bin/env bash
# make serve: the host simulator and lighttpd on loopback, running the sample transactions
# through ztk-cgi.  Prints the URL; Ctrl-C stops both.
#
# usage: serve.sh BUILD_DIR [SOURCE_DIR [SITE_DIR]]    (web port: $PORT, default 8080)
# SITE_DIR (default BUILD_DIR/site) is made anew; the simulator's log goes to SITE_DIR-run/.
set -euo pipefail
export LC_ALL=C

build=$(cd "${1:?usage: serve.sh BUILD_DIR [SOURCE_DIR [SITE_DIR]]}" && pwd)
src=$(cd "${2:-$(dirname "$0")/../..}" && pwd)
web_port=${PORT:-8080}
here=$(cd "$(dirname "$0")" && pwd)

lighttpd=$(command -v lighttpd || true)
[ -n "$lighttpd" ] || [ ! -x /usr/sbin/lighttpd ] || lighttpd=/usr/sbin/lighttpd
if [ -z "$lighttpd" ]; then
  echo "serve: lighttpd is not installed (Debian: apt-get install lighttpd)" >&2
  exit 1
fi
hostsim="$build/tools/hostsim/ztk-hostsim"
[ -x "$hostsim" ] || { echo "serve: $hostsim is not built" >&2; exit 1; }

site=${3:-$build/site}
run="$site-run"
rm -rf "$run"
mkdir -p "$run"
run=$(cd "$run" && pwd)

sim_pid=
web_pid=
stop() {
  trap - EXIT INT TERM
  [ -z "$web_pid" ] || kill "$web_pid" 2>/dev/null || true
  [ -z "$sim_pid" ] || kill "$sim_pid" 2>/dev/null || true
  wait 2>/dev/null || true
}
trap stop EXIT
trap 'echo; echo "== stopping"; stop; exit 0' INT TERM

mkfifo "$run/hostsim.out"
"$hostsim" --port 0 --log "$run/hostsim.log" >"$run/hostsim.out" 2>&1 &
sim_pid=$!
exec 3<"$run/hostsim.out"
line=
read -r -t 60 line <&3 || true
if ! [[ "$line" =~ ^listening\ on\ 127\.0\.0\.1:([0-9]+)$ ]]; then
  echo "serve: the host simulator did not start: $line" >&2
  exit 1
fi
host_port=${BASH_REMATCH[1]}

site=$("$here/make-site.sh" "$build" "$src" "$site" "$host_port" "$web_port")
"$lighttpd" -D -f "$site/lighttpd.conf" &
web_pid=$!

# Ready once the port answers; lighttpd that cannot bind ends at once.
up=
for _ in $(seq 1 600); do
  if (exec 4<>"/dev/tcp/127.0.0.1/$web_port") 2>/dev/null; then
    up=1
    break
  fi
  kill -0 "$web_pid" 2>/dev/null || break
  sleep 0.1
done
if [ -z "$up" ]; then
  echo "serve: lighttpd did not start on 127.0.0.1:$web_port (busy? try PORT=...):" >&2
  cat "$site/log/error.log" >&2 2>/dev/null || true
  exit 1
fi

echo "== host simulator on 127.0.0.1:$host_port (log: $run/hostsim.log)"
echo "== web server logs: $site/log/"
echo
echo "    http://127.0.0.1:$web_port/"
echo
echo "== Ctrl-C stops both"
wait "$web_pid" || true
