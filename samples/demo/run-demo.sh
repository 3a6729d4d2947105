#!/usr/bin/env bash
# The demo: a demo installation in the build tree, the host simulator on a free loopback
# port, and the sample CGI program run as a web server runs it: the part inquiry PARTINQ
# from its empty form to the page of the host's reply, then the orders of a customer
# (a reply of several segments) and the three-screen conversation ACCTCNV, each page's
# hidden fields sent back with the next screen.
#
# usage: run-demo.sh BUILD_DIR [SOURCE_DIR [DEMO_DIR]]     (DEMO_DIR: BUILD_DIR/demo)
set -euo pipefail
export LC_ALL=C

usage="usage: run-demo.sh BUILD_DIR [SOURCE_DIR [DEMO_DIR]]"
build=$(cd "${1:?$usage}" && pwd)
src=$(cd "${2:-$(dirname "$0")/../..}" && pwd)
demo=${3:-$build/demo}

binary() {
  if [ ! -x "$build/$1" ]; then
    echo "demo: $build/$1 is not built" >&2
    exit 1
  fi
  echo "$build/$1"
}
hostsim=$(binary tools/hostsim/ztk-hostsim)
cgi=$(binary samples/cgi/ztk-cgi)

# The demo installation: BASE_DIR + /samples/Txrzepa/Portico/ holds the conversion tables,
# the trace folder and the folder of conversation state files.
rm -rf "$demo"
mkdir -p "$demo/cgi-bin"
demo=$(cd "$demo" && pwd)
base="$demo/base"
install="$base/samples/Txrzepa/Portico"
mkdir -p "$install"
mkdir -m 0700 -p "$install/trace" "$install/ztkdata"
# The code page conversion tables lie directly in the installation directory.
cp "$src"/tables/*.tbl "$install/"
# The registry file that stands in for the platform registry (docs/registry.md).
registry="$demo/registry"
# Host connection limits (docs/registry.md): 10 s to connect, 30 s for a reply.
printf '[SOFTWARE\\Corvane\\ObjectHarbor\\CURRENT_VERSION]\nBASE_DIR = REG_SZ:%s\n' "$base" \
  >"$registry"
printf 'CONNECTTIMEOUT = REG_SZ:10\nIOTIMEOUT = REG_SZ:30\n' >>"$registry"

# The host simulator on a port of the system's choosing; its first line names the port.
. "$src/tools/hostsim/hostsim-start.sh"
stop_sim() {
  if [ -n "${sim_pid:-}" ] && kill -0 "$sim_pid" 2>/dev/null; then
    kill "$sim_pid" 2>/dev/null || true
    wait "$sim_pid" 2>/dev/null || true
  fi
}
trap stop_sim EXIT
hostsim_start "$hostsim" "$demo/hostsim.out" --log "$demo/hostsim.log"
line=$sim_line
port=$sim_port
if [ -z "$port" ]; then
  echo "demo: the host simulator did not start: $line" >&2
  cat "$demo/hostsim.log" >&2 2>/dev/null || true
  exit 1
fi
echo "== host simulator listening on 127.0.0.1:$port"

# One configuration file per transaction, as a web server's cgi-bin would hold them.
write_config() {  # name lpage descriptor title
  cat >"$demo/cgi-bin/$1.conf" <<CONF
# ztk-cgi configuration of $1 (written by the demo)
transaction = ${1^^}
descriptor  = $src/samples/descriptors/$3
lpage       = $2
host        = 127.0.0.1
port        = $port
txr         = TXR1
registry    = $registry
title       = $4
CONF
}

# Runs the CGI program as a web server would: METHOD SCRIPT [DATA].
run_cgi() {
  local method=$1 script=$2 data=${3:-}
  local conf="$demo/cgi-bin/$script.conf"
  if [ "$method" = GET ]; then
    env -i PATH=/usr/bin:/bin GATEWAY_INTERFACE=CGI/1.1 SERVER_PROTOCOL=HTTP/1.1 \
      SERVER_NAME=localhost SERVER_PORT=80 REMOTE_ADDR=127.0.0.1 \
      SCRIPT_NAME="/cgi-bin/$script" REQUEST_METHOD=GET QUERY_STRING="$data" \
      ZTK_CGI_CONFIG="$conf" "$cgi" </dev/null
  else
    printf '%s' "$data" | env -i PATH=/usr/bin:/bin GATEWAY_INTERFACE=CGI/1.1 \
      SERVER_PROTOCOL=HTTP/1.1 SERVER_NAME=localhost SERVER_PORT=80 REMOTE_ADDR=127.0.0.1 \
      SCRIPT_NAME="/cgi-bin/$script" REQUEST_METHOD=POST QUERY_STRING= \
      CONTENT_TYPE=application/x-www-form-urlencoded CONTENT_LENGTH="${#data}" \
      ZTK_CGI_CONFIG="$conf" "$cgi"
  fi
}

# The hidden fields of a page as form data, as a browser would send them back.
hidden_of() {
  grep -o '<input type="hidden" name="[^"]*" value="[^"]*">' |
    sed -e 's/.*name="\([^"]*\)" value="\([^"]*\)">/\1=\2/' |
    sed -e 's/&quot;/"/g; s/&#39;/'"'"'/g; s/&lt;/</g; s/&gt;/>/g; s/&amp;/\&/g' |
    while IFS= read -r pair; do
      name=${pair%%=*}
      value=${pair#*=}
      printf '%s=%s&' "$(urlencode "$name")" "$(urlencode "$value")"
    done
}
urlencode() {
  local s=$1 out= c i
  for ((i = 0; i < ${#s}; i++)); do
    c=${s:i:1}
    case "$c" in
      [A-Za-z0-9._~-]) out+=$c ;;
      ' ') out+=+ ;;
      *) out+=$(printf '%%%02X' "'$c") ;;
    esac
  done
  printf '%s' "$out"
}

# One line per transaction at the end: "PARTINQ ok", or why it failed.
results=()
failed() {  # transaction, what went wrong
  printf '%s\n' "${results[@]}"
  echo "$1 FAILED: $2 (the pages are in $demo)" >&2
  exit 1
}

show() {  # title, then the answer on stdin
  echo
  echo "== $1"
  cat
}

# The inquiry as a browser runs it: the first visit gets the empty form, whose fields
# are then sent back filled in.
write_config partinq PARTINL partinq.desc "Part inquiry"
run_cgi GET partinq >"$demo/partinq-form.html"
show "PARTINQ, first visit: the input form (GET)" <"$demo/partinq-form.html"
grep -q 'name="PARTNO"' "$demo/partinq-form.html" || failed PARTINQ "the first page has no input form"
run_cgi POST partinq "PARTNO=AB100" >"$demo/partinq.html"
show "PARTINQ, part AB100 sent (POST)" <"$demo/partinq.html"
grep -q "HEX BOLT M8 X 40" "$demo/partinq.html" || failed PARTINQ "the inquiry page does not show the part"
results+=("PARTINQ ok")

write_config ordlist ORDINL ordlist.desc "Orders of a customer"
run_cgi POST ordlist "CUSTNO=C00001" >"$demo/ordlist.html"
show "ORDLIST, customer C00001 (POST): one segment per order" <"$demo/ordlist.html"
grep -q "BACKORDER" "$demo/ordlist.html" || failed ORDLIST "the order list does not show the orders"
results+=("ORDLIST ok")

# The conversation: each page's hidden fields go back with the next screen.
write_config acctcnv ACCTL1 acctcnv.desc "Deposit"
run_cgi GET acctcnv >"$demo/acct0.html"
show "ACCTCNV, first page (GET)" <"$demo/acct0.html"
run_cgi POST acctcnv "$(hidden_of <"$demo/acct0.html")ACCTNO=10000001" >"$demo/acct1.html"
show "ACCTCNV, screen 1: account 10000001 (POST)" <"$demo/acct1.html"
run_cgi POST acctcnv "$(hidden_of <"$demo/acct1.html")AMOUNT=250.00&ZTKTERM=ZTKCONT" \
  >"$demo/acct2.html"
show "ACCTCNV, screen 2: deposit 250.00 (POST)" <"$demo/acct2.html"
run_cgi POST acctcnv "$(hidden_of <"$demo/acct2.html")CONFIRM=Y&ZTKTERM=ZTKCONT" \
  >"$demo/acct3.html"
show "ACCTCNV, screen 3: confirm (POST)" <"$demo/acct3.html"
grep -q "DEPOSIT POSTED" "$demo/acct3.html" || failed ACCTCNV "the conversation did not post the deposit"
results+=("ACCTCNV ok")

stop_sim
trap - EXIT
echo
echo "== demo finished; pages and settings are in $demo"
printf '%s\n' "${results[@]}"
