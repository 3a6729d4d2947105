#!/usr/bin/env bash
# Runs samples/site/serve.sh as `make serve` does, on a port the system hands out, and checks
# what a user relies on: the URL as the last line, the index page with the input forms, an
# inquiry through the web server and the gateway against the simulator, a transaction of the
# user's own folder, a second serve on the busy port that refuses and leaves the first one
# working, a stop that ends every server, and a restart in a run folder of its own that still
# has the user's transaction.  Exit 77 (skipped, with the reason) when the web server, the
# gateway or python3 is missing.
#
# usage: serve_test.sh BUILD_DIR SOURCE_DIR WORK_DIR SERVER MODE
set -uo pipefail
export LC_ALL=C
build=$1 src=$2 work=$3 server=$4 mode=$5

program=$(command -v "$server" || true)
[ -n "$program" ] || [ ! -x "/usr/sbin/$server" ] || program=/usr/sbin/$server
[ -n "$program" ] || { echo "SKIPPED: $server is not installed (Debian package $server)"; exit 77; }
command -v python3 >/dev/null || { echo "SKIPPED: python3 is not installed"; exit 77; }
if [ "$mode" = fcgi ] && [ ! -x "$build/samples/fcgi/ztk-fcgi" ]; then
  echo "SKIPPED: ztk-fcgi is not built"
  exit 77
fi

runs="$work/runs"
fail() {
  echo "FAILED: $*"
  for f in "$work"/out*; do [ -f "$f" ] && { echo "--- $f:"; cat "$f"; }; done
  for f in "$runs"/run-*/site/log/*; do [ -f "$f" ] && { echo "--- $f:"; cat "$f"; }; done
  exit 1
}

# One HTTP/1.0 exchange on loopback (the server closes the connection after its answer).
fetch() {  # port path
  exec 5<>"/dev/tcp/127.0.0.1/$1" || return 1
  printf 'GET %s HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n' "$2" >&5
  cat <&5
  exec 5<&-
}

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

rm -rf "$work"
mkdir -p "$work"
# The user's own transaction, made by the README's example commands (the part inquiry
# under another name and title, its descriptor beside its configuration), run in a folder
# that looks like the top of the source tree.
ln -s "$src/samples" "$work/samples"
awk '/For example:$/ { on = 1; next }
     on && /^    / { sub(/^    /, ""); print; seen = 1; next }
     on && seen { exit }' "$src/README.md" >"$work/readme-example.sh"
grep -q "local/transactions" "$work/readme-example.sh" || fail "the README has no example of a user's transaction"
(cd "$work" && bash -e readme-example.sh) || fail "the README's example commands failed"
mv "$work/local/transactions" "$work/transactions"
[ -f "$work/transactions/mypart.conf" ] || fail "the README's example made no mypart.conf"
# A broken one beside it is left out, with its reason, and the rest is served.
printf 'transaction = BROKEN\nlpage = PARTINL\n' >"$work/transactions/broken.conf"

serve() {  # PORT [OUT]: runs serve.sh in the background as $pid, its output to OUT
  PORT=$1 SERVER=$server MODE=$mode TRANSACTIONS="$work/transactions" \
    bash "$src/samples/site/serve.sh" "$build" "$src" "$runs" >"$2" 2>&1 &
  pid=$!
}

pid=
stop_serve() { [ -z "$pid" ] || { kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; }; }
trap stop_serve EXIT

# Starts serve.sh on a free port and waits for its URL line; sets $port and $url.
start_serve() {  # OUT
  url=
  for attempt in 1 2 3 4 5; do
    port=$(free_port)
    serve "$port" "$1"
    for _ in $(seq 1 1200); do
      if grep -q '^http://' "$1" 2>/dev/null; then
        url=$(tail -n 1 "$1")
        break
      fi
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    [ -n "$url" ] && return 0
    wait "$pid" 2>/dev/null
    pid=
    grep -q "did not start on\|is in use" "$1" || fail "serve.sh printed no URL"
    echo "port $port was taken; trying another"
  done
  fail "serve.sh printed no URL"
}

check_site() {  # what
  index=$(fetch "$port" /) || fail "$1: the index page cannot be fetched"
  for form in partinq ordlist acctcnv partupd status mypart; do
    grep -q "<a href=\"forms/$form.html\">" <<<"$index" || fail "$1: the index does not link $form: $index"
  done
  grep -q '>My part inquiry</a>' <<<"$index" || fail "$1: the user's transaction has not its title"
  for t in partinq mypart; do
    answer=$(fetch "$port" "/cgi-bin/$t?PARTNO=AB100") || fail "$1: $t cannot be fetched"
    grep -q '^HTTP/1\.[01] 200' <<<"$answer" || fail "$1: $t answered: $answer"
    grep -q '<TD><STRONG>Description</STRONG><TD>HEX BOLT M8 X 40' <<<"$answer" ||
      fail "$1: the page of $t does not show the part: $answer"
  done
  # Trace logs and conversation state files are the web server user's alone.
  for d in trace ztkdata; do
    perms=$(stat -c %a "$(readlink -f "$runs/latest")/site/base/samples/Txrzepa/Portico/$d") ||
      fail "$1: no $d folder"
    [ "$perms" = 700 ] || fail "$1: the $d folder has mode $perms, not 700"
  done
  # The static pages and the gateway's answers carry the same header lines, each once.
  for header in "Cache-Control: no-store" "X-Content-Type-Options: nosniff" \
    "Content-Security-Policy: frame-ancestors 'self'" "Referrer-Policy: same-origin"; do
    grep -q "^$header" <<<"$index" || fail "$1: the index page lacks $header"
    [ "$(grep -c "^${header%%:*}:" <<<"$answer")" -eq 1 ] ||
      fail "$1: the inquiry lacks or repeats $header: $answer"
  done
  conf=$(fetch "$port" "/cgi-bin/partinq.conf") || fail "$1: the configuration request failed"
  grep -q '^HTTP/1\.[01] 40[34]' <<<"$conf" || fail "$1: a configuration file was served: $conf"
}

start_serve "$work/out1"
[ "$url" = "http://127.0.0.1:$port/" ] || fail "the last line $url is not the URL of port $port"
grep -q "^== host simulator on 127\.0\.0\.1:[0-9]* " "$work/out1" ||
  fail "serve.sh did not name the simulator's port"
first=$(readlink -f "$runs/latest")
check_site "first run"
grep -q "broken.conf: missing key descriptor" "$work/out1" || fail "no reason for the broken transaction"
grep -q "broken.conf is left out until it is mended" "$work/out1" || fail "the broken transaction was not named"
! grep -q 'forms/broken.html' <<<"$index" || fail "the index links the broken transaction"

# A second serve on the busy port refuses before it lays out anything, and the first one
# goes on answering.
PORT=$port SERVER=$server MODE=$mode TRANSACTIONS="$work/transactions" \
  bash "$src/samples/site/serve.sh" "$build" "$src" "$runs" >"$work/out-busy" 2>&1
rc=$?
[ "$rc" -ne 0 ] || fail "a second serve on the busy port $port succeeded"
grep -q "127.0.0.1:$port is in use" "$work/out-busy" || fail "the refusal does not name the port"
grep -q "PORT=" "$work/out-busy" || fail "the refusal does not say how to choose another port"
[ "$(ls -d "$runs"/run-* | wc -l)" -eq 1 ] || fail "the refused serve made a run folder"
[ "$(readlink -f "$runs/latest")" = "$first" ] || fail "the refused serve moved latest"
check_site "first run after the refused one"

# The stop: serve.sh ends only after every server it started has ended; the simulator
# writes its STOP line with the count of requests it answered (two inquiries per check).
kill -TERM "$pid"
wait "$pid"
rc=$?
pid=
[ "$rc" -eq 0 ] || fail "serve.sh ended with $rc after the stop"
grep -q " STOP requests=4 " "$first/hostsim.log" || fail "the simulator did not stop after 4 requests"
sleep 0.2
! (exec 4<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null || fail "the web server still answers on $port"
if [ "$mode" = fcgi ]; then
  [ ! -S "$first/site/run/ztk-fcgi.sock" ] || ! python3 -c '
import socket, sys
s = socket.socket(socket.AF_UNIX)
s.connect(sys.argv[1])' "$first/site/run/ztk-fcgi.sock" 2>/dev/null || fail "ztk-fcgi still runs"
fi

# A restart: a run folder of its own, the first one's logs kept, the user's transaction there.
start_serve "$work/out2"
second=$(readlink -f "$runs/latest")
[ "$second" != "$first" ] || fail "the restart reused the run folder $first"
[ -f "$first/hostsim.log" ] || fail "the restart removed the first run's logs"
check_site "restart"
kill -TERM "$pid"
wait "$pid"
pid=
echo "passed: $server/$mode served the index, the inquiries and the user's transaction;" \
  "a busy port was refused; the restart kept the user's transaction"
