#!/usr/bin/env bash
# make serve: the host simulator and a web server on loopback, running the sample
# transactions (and the user's own) through the gateway.  Prints the URL as its last line
# before serving; Ctrl-C stops everything it started.
#
# usage: serve.sh BUILD_DIR [SOURCE_DIR [RUNS_DIR]]
#   PORT=8080          the web port on 127.0.0.1
#   SERVER=lighttpd    lighttpd or nginx
#   MODE=cgi           cgi (ztk-cgi, lighttpd only) or fcgi (ztk-fcgi); nginx: fcgi
#   TRANSACTIONS=DIR   the user's own transactions (default SOURCE_DIR/local/transactions)
#   WORKERS=2          ztk-fcgi's workers
# Every run lays out a folder of its own, RUNS_DIR/run-DATE-PID (RUNS_DIR defaults to
# BUILD_DIR/serve), with the site, the logs and the simulator's log; RUNS_DIR/latest names
# the newest.  Nothing is touched when the port is taken.
set -euo pipefail
export LC_ALL=C

usage="usage: serve.sh BUILD_DIR [SOURCE_DIR [RUNS_DIR]]"
build=$(cd "${1:?$usage}" && pwd)
src=$(cd "${2:-$(dirname "$0")/../..}" && pwd)
runs=${3:-$build/serve}
here=$(cd "$(dirname "$0")" && pwd)
web_port=${PORT:-8080}
server=${SERVER:-lighttpd}
mode=${MODE:-}
workers=${WORKERS:-2}
transactions=${TRANSACTIONS:-$src/local/transactions}

fail() {
  echo "serve: $*" >&2
  exit 1
}

# Everything is checked before anything is started or written.
[[ "$web_port" =~ ^[0-9]+$ ]] && [ "$web_port" -ge 1 ] && [ "$web_port" -le 65535 ] ||
  fail "PORT=$web_port is not a port number (1 to 65535)"
[[ "$workers" =~ ^[0-9]+$ ]] && [ "$workers" -ge 1 ] || fail "WORKERS=$workers is not a number of workers"
case $server in
  lighttpd) mode=${mode:-cgi} ;;
  nginx) mode=${mode:-fcgi} ;;
  *) fail "SERVER=$server: choose SERVER=lighttpd or SERVER=nginx" ;;
esac
case "$server/$mode" in
  lighttpd/cgi | lighttpd/fcgi | nginx/fcgi) ;;
  nginx/cgi) fail "nginx cannot run CGI programs: use MODE=fcgi (ztk-fcgi) or SERVER=lighttpd" ;;
  *) fail "MODE=$mode: choose MODE=cgi or MODE=fcgi" ;;
esac
program=$(command -v "$server" || true)
[ -n "$program" ] || [ ! -x "/usr/sbin/$server" ] || program=/usr/sbin/$server
[ -n "$program" ] || fail "$server is not installed (Debian: apt-get install $server)"
hostsim="$build/tools/hostsim/ztk-hostsim"
[ -x "$hostsim" ] || fail "$hostsim is not built: run make build"
fcgi="$build/samples/fcgi/ztk-fcgi"
[ "$mode" = cgi ] || [ -x "$fcgi" ] || fail "$fcgi is not built: run make build"
if (exec 4<>"/dev/tcp/127.0.0.1/$web_port") 2>/dev/null; then
  fail "127.0.0.1:$web_port is in use (another make serve?): stop that one, or choose another port: make serve PORT=$((web_port + 1))"
fi
extra=()
if [ -d "$transactions" ]; then
  extra=(--transactions "$transactions")
elif [ -n "${TRANSACTIONS:-}" ]; then
  fail "TRANSACTIONS=$transactions is not a folder"
fi

# This run's own folder.  Earlier runs that have ended are kept, the newest five.
mkdir -p "$runs"
runs=$(cd "$runs" && pwd)
run="$runs/run-$(date +%Y%m%d-%H%M%S)-$$"
mkdir "$run"
echo $$ >"$run/serve.pid"
for old in $(ls -1dt "$runs"/run-* 2>/dev/null | tail -n +7); do
  pid=$(cat "$old/serve.pid" 2>/dev/null || true)
  [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null && continue
  rm -rf "$old"
done
ln -sfn "$(basename "$run")" "$runs/latest"

sim_pid=
sockdir=
fcgi_pid=
web_pid=
stop() {
  trap - EXIT INT TERM
  for p in "$web_pid" "$fcgi_pid" "$sim_pid"; do
    [ -z "$p" ] || kill "$p" 2>/dev/null || true
  done
  wait 2>/dev/null || true
  [ -z "$sockdir" ] || rm -rf "$sockdir"
}
trap stop EXIT
trap 'echo; echo "== stopping"; stop; exit 0' INT TERM

# The simulator reads the sample definitions and, after them, the user's own.
defs=()
if [ -f "$transactions/hostsim.defs" ]; then
  cat "$src/tools/hostsim/sample-transactions.defs" "$transactions/hostsim.defs" >"$run/hostsim.defs"
  defs=(--defs "$run/hostsim.defs")
fi
. "$src/tools/hostsim/hostsim-start.sh"
hostsim_start "$hostsim" "$run/hostsim.out" --log "$run/hostsim.log" "${defs[@]}"
[ -n "$sim_port" ] || fail "the host simulator did not start: $sim_line"
host_port=$sim_port
# Its further output (none is expected) must not block it.
cat <&"$sim_fd" >>"$run/hostsim.out.log" &

# A Unix socket's path has at most 107 bytes: a deep run folder gets one in /tmp.
socket="$run/site/run/ztk-fcgi.sock"
sockdir=
if [ ${#socket} -gt 100 ]; then
  sockdir=$(mktemp -d /tmp/ztk-serve-XXXXXX)
  socket="$sockdir/ztk-fcgi.sock"
fi
site=$("$here/make-site.sh" --server "$server" --mode "$mode" --fcgi "unix:$socket" \
  "${extra[@]}" "$build" "$src" "$run/site" "$host_port" "$web_port")

if [ "$mode" = fcgi ]; then
  "$fcgi" --site "$site/cgi-bin" --listen "unix:$socket" --workers "$workers" \
    2>>"$site/log/ztk-fcgi.log" &
  fcgi_pid=$!
  for _ in $(seq 1 300); do
    [ -S "$socket" ] && break
    kill -0 "$fcgi_pid" 2>/dev/null || break
    sleep 0.1
  done
  [ -S "$socket" ] || { cat "$site/log/ztk-fcgi.log" >&2; fail "ztk-fcgi did not start"; }
fi

if [ "$server" = lighttpd ]; then
  "$program" -D -f "$site/lighttpd.conf" &
else
  "$program" -p "$site/nginx" -c "$site/nginx.conf" 2>>"$site/log/error.log" &
fi
web_pid=$!

# Ready once the port answers; a server that cannot bind ends at once.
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
  cat "$site/log/error.log" >&2 2>/dev/null || true
  fail "$server did not start on 127.0.0.1:$web_port (busy? try PORT=...)"
fi

echo "== $server with $([ "$mode" = cgi ] && echo ztk-cgi || echo ztk-fcgi), run folder $run"
echo "== host simulator on 127.0.0.1:$host_port (log: $run/hostsim.log)"
echo "== web server logs: $site/log/"
if [ ${#extra[@]} -gt 0 ]; then
  echo "== your transactions: $transactions"
fi
echo "== Ctrl-C stops them"
echo "http://127.0.0.1:$web_port/"
wait "$web_pid" || true
