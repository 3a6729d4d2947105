#!/usr/bin/env bash
# Runs samples/site/serve.sh as `make serve` does, on a port the system hands out, and checks
# what a user relies on: the URL line, the index page with the input forms, an inquiry run
# through lighttpd and ztk-cgi against the simulator, and a stop that ends the web server
# and the simulator both.  Exit 77 (skipped, with the reason) without lighttpd or python3.
#
# usage: serve_test.sh BUILD_DIR SOURCE_DIR WORK_DIR
set -uo pipefail
export LC_ALL=C
build=$1 src=$2 work=$3

lighttpd=$(command -v lighttpd || true)
[ -n "$lighttpd" ] || [ ! -x /usr/sbin/lighttpd ] || lighttpd=/usr/sbin/lighttpd
[ -n "$lighttpd" ] || { echo "SKIPPED: lighttpd is not installed (Debian package lighttpd)"; exit 77; }
command -v python3 >/dev/null || { echo "SKIPPED: python3 is not installed"; exit 77; }

fail() {
  echo "FAILED: $*"
  [ -f "$work/out" ] && { echo "--- serve.sh said:"; cat "$work/out"; }
  [ -f "$work/site/log/error.log" ] && { echo "--- lighttpd error log:"; cat "$work/site/log/error.log"; }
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
pid=
stop_serve() { [ -z "$pid" ] || { kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; }; }
trap stop_serve EXIT

# lighttpd has no port 0: a port the system just handed out, another one if it was taken.
url=
for attempt in 1 2 3 4 5; do
  port=$(free_port)
  rm -f "$work/fifo"
  mkfifo "$work/fifo"
  PORT=$port bash "$src/samples/site/serve.sh" "$build" "$src" "$work/site" \
    >"$work/fifo" 2>&1 &
  pid=$!
  exec 3<"$work/fifo"
  : >"$work/out"
  while IFS= read -r -t 120 line <&3; do
    printf '%s\n' "$line" >>"$work/out"
    if [[ "$line" =~ ^\ +(http://127\.0\.0\.1:[0-9]+/)$ ]]; then url=${BASH_REMATCH[1]}; break; fi
  done
  [ -n "$url" ] && break
  exec 3<&-
  wait "$pid" 2>/dev/null
  pid=
  grep -q "did not start on" "$work/out" || fail "serve.sh printed no URL"
  echo "port $port was taken; trying another"
done
[ -n "$url" ] || fail "serve.sh printed no URL"
[ "$url" = "http://127.0.0.1:$port/" ] || fail "URL $url is not on port $port"
grep -q "^== host simulator on 127\.0\.0\.1:[0-9]* " "$work/out" ||
  fail "serve.sh did not name the simulator's port"
# The rest of serve.sh's output is not needed; keep its pipe drained.
cat <&3 >>"$work/out" &

index=$(fetch "$port" /) || fail "the index page cannot be fetched"
for form in partinq ordlist acctcnv partupd status; do
  grep -q "<a href=\"forms/$form.html\">" <<<"$index" || fail "the index does not link $form: $index"
done
answer=$(fetch "$port" "/cgi-bin/partinq?PARTNO=AB100") || fail "the inquiry cannot be fetched"
grep -q '^HTTP/1\.[01] 200' <<<"$answer" || fail "inquiry answered: $answer"
grep -q '<TD><STRONG>Description</STRONG><TD>HEX BOLT M8 X 40' <<<"$answer" ||
  fail "the inquiry page does not show the part: $answer"
# Trace logs and conversation state files are the web server user's alone.
for d in trace ztkdata; do
  mode=$(stat -c %a "$work/site/base/samples/Txrzepa/Portico/$d") || fail "no $d folder"
  [ "$mode" = 700 ] || fail "the $d folder has mode $mode, not 700"
done
# The static pages and ztk-cgi's answers carry the same header lines, each once.
for header in "Cache-Control: no-store" "X-Content-Type-Options: nosniff" \
  "Content-Security-Policy: frame-ancestors 'self'" "Referrer-Policy: same-origin"; do
  grep -q "^$header" <<<"$index" || fail "the index page lacks $header"
  [ "$(grep -c "^${header%%:*}:" <<<"$answer")" -eq 1 ] || fail "the inquiry lacks or repeats $header: $answer"
done
conf=$(fetch "$port" "/cgi-bin/partinq.conf") || fail "the configuration request failed"
grep -q '^HTTP/1\.[01] 403' <<<"$conf" || fail "a configuration file was served: $conf"

# The stop: serve.sh ends only after both of its servers have ended.
kill -TERM "$pid"
wait "$pid"
rc=$?
pid=
[ "$rc" -eq 0 ] || fail "serve.sh ended with $rc after the stop"
# Both servers write their last line as they end: lighttpd "server stopped", the simulator
# its STOP line with the count of requests it answered (the inquiry).
grep -q "server stopped" "$work/site/log/error.log" || fail "lighttpd did not stop"
grep -q " STOP requests=1 " "$work/site-run/hostsim.log" || fail "the simulator did not stop"
echo "passed: $url served the index and the inquiry; both servers stopped"
