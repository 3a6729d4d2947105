#!/usr/bin/env bash
# ztk-txr as its users run it, against the host simulator.  One case per call:
#
#   txr_test.sh CASE BUILD_DIR SOURCE_DIR WORK_DIR
#
#   cli           --help, wrong arguments and their exit statuses
#   cause         the root cause beside the shown code: refused port, unknown host
#   settings      --dir keeps the registry's connection settings; the settings as options
#   cleanup       a run ended by its time limit or by a signal leaves no temporary folder;
#                 one killed outright has its folder removed by the next run
#   conversation  --state carries a conversation over calls, --end ends it, nothing left
#   readme        every example of tools/txr/README.md, run as written from an installed tree
set -uo pipefail
export LC_ALL=C
case_=$1 build=$2 src=$3 work=$4
txr=$build/tools/txr/ztk-txr
hostsim=$build/tools/hostsim/ztk-hostsim

rm -rf "$work"
mkdir -p "$work/tmp"
export TMPDIR=$work/tmp
unset ZTK_REGISTRY
# The machine's own registry (if any) must not decide what these cases see.
export ZTK_REGISTRY=$work/no-registry
registry_none() { export ZTK_REGISTRY=$work/no-registry; : >"$ZTK_REGISTRY"; }
registry_none

pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; wait "$p" 2>/dev/null; done
}
trap cleanup EXIT
fail() {
  echo "FAILED: $*"
  [ -f "$work/out" ] && { echo "--- output:"; cat "$work/out"; }
  exit 1
}

# Starts the simulator on a free port: sets $port; its log goes to $work/hostsim.log.
. "$src/tools/hostsim/hostsim-start.sh"
start_sim() {
  hostsim_start "$hostsim" "$work/sim.fifo" --log "$work/hostsim.log" "$@"
  pids+=("$sim_pid")
  [ -n "$sim_port" ] || fail "the simulator did not start: $sim_line"
  port=$sim_port
}
stop_sim() {
  kill "$sim_pid" 2>/dev/null
  wait "$sim_pid" 2>/dev/null
}

# A host that takes the connection and never answers: sets $silent_port.
start_silent() {
  python3 -c '
import socket, sys, time
s = socket.socket(); s.bind(("127.0.0.1", 0)); s.listen(8)
print(s.getsockname()[1], flush=True)
conns = []
while True:
    c, _ = s.accept(); conns.append(c)
' >"$work/silent.port" &
  pids+=($!)
  for _ in $(seq 600); do
    silent_port=$(cat "$work/silent.port" 2>/dev/null)
    [ -n "$silent_port" ] && return
    sleep 0.1
  done
  fail "the silent host did not start"
}

# An installation directory with the tables, as --dir takes it.
make_install() {
  mkdir -p "$1/trace" "$1/ztkdata"
  cp "$src"/tables/*.tbl "$1/"
}

run() {  # expected-status args...: runs ztk-txr into $work/out
  local want=$1
  shift
  "$txr" "$@" >"$work/out" 2>&1
  local got=$?
  [ "$got" = "$want" ] || fail "ztk-txr $* exited $got, not $want"
}
expect() {  # pattern
  grep -qE -- "$1" "$work/out" || fail "output lacks /$1/"
}
no_scratch_left() {
  local left
  left=$(ls "$TMPDIR")
  [ -z "$left" ] || fail "left in TMPDIR: $left"
}

part=(--txr TXR1 --desc "$src/samples/descriptors/partinq.desc")

case "$case_" in
cli)
  run 0 --help
  expect '^usage: ztk-txr'
  expect 'exit 0'
  run 2 --host 127.0.0.1
  expect '--port is required'
  expect '^usage: ztk-txr'
  run 2 --host 127.0.0.1 --port 1 "${part[@]}" --frobnicate
  expect 'unknown option --frobnicate'
  run 2 --host 127.0.0.1 --port 1 "${part[@]}" --io-timeout 5s
  expect '--io-timeout takes whole seconds'
  run 2 --host 127.0.0.1 --port 1 "${part[@]}" --end
  expect '--end needs the --state FILE'
  run 2 --host 127.0.0.1 --port 1 --txr TXR1 --desc acctcnv
  expect 'give --state FILE'
  mkdir "$work/empty"
  run 2 --host 127.0.0.1 --port 1 "${part[@]}" --dir "$work/empty"
  expect 'holds no conversion tables'
  run 2 --host 127.0.0.1 --port 1 "${part[@]}" --dir "$work/missing"
  expect 'is not a directory'
  ZTK_REGISTRY=$work/missing-registry run 2 --host 127.0.0.1 --port 1 "${part[@]}"
  expect 'does not exist: correct ZTK_REGISTRY'
  no_scratch_left
  ;;

cause)
  # A port nobody listens on: the simulator's, after it stopped.
  start_sim
  stop_sim
  run 1 --host 127.0.0.1 --port "$port" "${part[@]}" PARTNO=AB100
  expect "^error 2700: .* during open\. — 9724 The connect request was rejected\. \(127\.0\.0\.1:$port\)$"
  run 1 --host no-such-host.invalid --port "$port" "${part[@]}" PARTNO=AB100
  expect "^error 2700: .* — 9712 Host not found\. \(unknown host no-such-host\.invalid\)$"
  no_scratch_left
  ;;

settings)
  start_sim
  make_install "$work/inst"
  # The registry in force asks for TLS: with --dir the request must still be made with
  # TLS, which the plain simulator cannot answer, and never in plain text.
  printf '[SOFTWARE\\Corvane\\ObjectHarbor\\CURRENT_VERSION]\nBASE_DIR = REG_SZ:%s\nTLS = REG_SZ:REQUIRED\n' \
    "$work/elsewhere" >"$work/registry"
  ZTK_REGISTRY=$work/registry run 1 --host 127.0.0.1 --port "$port" "${part[@]}" \
    --dir "$work/inst" PARTNO=AB100
  expect '^error 27'
  # The same installation without TLS in the registry answers: the folder is not at fault.
  printf '[SOFTWARE\\Corvane\\ObjectHarbor\\CURRENT_VERSION]\nBASE_DIR = REG_SZ:%s\n' \
    "$work/elsewhere" >"$work/registry"
  ZTK_REGISTRY=$work/registry run 0 --host 127.0.0.1 --port "$port" "${part[@]}" \
    --dir "$work/inst" PARTNO=AB100
  expect '^DESCR=HEX BOLT M8 X 40$'
  # TLS asked for as an option.
  run 1 --host 127.0.0.1 --port "$port" "${part[@]}" --tls PARTNO=AB100
  expect '^error 27'
  # The registry's time limit for a reply stays in force with --dir: a host that never
  # answers ends the request instead of holding it.
  start_silent
  printf '[SOFTWARE\\Corvane\\ObjectHarbor\\CURRENT_VERSION]\nIOTIMEOUT = REG_SZ:1\n' >"$work/registry"
  ZTK_REGISTRY=$work/registry run 1 --host 127.0.0.1 --port "$silent_port" "${part[@]}" \
    --dir "$work/inst" PARTNO=AB100
  expect '^error '
  # And as an option.
  run 1 --host 127.0.0.1 --port "$silent_port" "${part[@]}" --io-timeout 1 PARTNO=AB100
  expect '^error '
  no_scratch_left
  ;;

cleanup)
  start_silent
  "$txr" --host 127.0.0.1 --port "$silent_port" "${part[@]}" PARTNO=AB100 >"$work/out" 2>&1 &
  txr_pid=$!
  pids+=("$txr_pid")
  for _ in $(seq 600); do
    [ -n "$(ls "$TMPDIR")" ] && break
    sleep 0.1
  done
  [ -n "$(ls "$TMPDIR")" ] || fail "ztk-txr made no temporary folder"
  kill -TERM "$txr_pid"
  wait "$txr_pid"
  rc=$?
  [ "$rc" = 143 ] || fail "ztk-txr stopped by SIGTERM exited $rc, not 143"
  no_scratch_left
  # Killed outright it cannot clean up; the next run removes what it left.
  "$txr" --host 127.0.0.1 --port "$silent_port" "${part[@]}" PARTNO=AB100 >"$work/out" 2>&1 &
  txr_pid=$!
  pids+=("$txr_pid")
  for _ in $(seq 600); do
    [ -n "$(ls "$TMPDIR")" ] && break
    sleep 0.1
  done
  kill -KILL "$txr_pid"
  wait "$txr_pid" 2>/dev/null
  [ -n "$(ls "$TMPDIR")" ] || fail "the killed run left nothing to clean up"
  run 0 --help
  run 1 --host 127.0.0.1 --port "$silent_port" "${part[@]}" --io-timeout 1 PARTNO=AB100
  no_scratch_left
  ;;

conversation)
  start_sim
  state=$work/acct.state
  acct=(--host 127.0.0.1 --port "$port" --txr TXR1 --desc acctcnv --state "$state")
  # The three screens, each call continuing from the values the last one kept.
  run 0 "${acct[@]}" --lpage ACCTL1 ACCTNO=10000001
  expect '^NAME=J SMITH$'
  grep -q '^LPageName=ACCTL2$' "$state" || fail "the state file does not name the next screen"
  [ "$(stat -c %a "$state")" = 600 ] || fail "the state file is readable by others"
  ls "$state.ztkdata"/*.DAT >/dev/null 2>&1 || fail "no conversation state file in $state.ztkdata"
  run 0 "${acct[@]}" AMOUNT=250.00
  run 0 "${acct[@]}" CONFIRM=Y
  expect 'DEPOSIT POSTED'
  expect '^conversation ended$'
  [ ! -e "$state" ] && [ ! -e "$state.ztkdata" ] || fail "the ended conversation left files"
  # Ended half-way: the host's conversation and every file go.
  run 0 "${acct[@]}" --lpage ACCTL1 ACCTNO=10000001
  run 0 "${acct[@]}" --end
  expect '^error 1008: '
  expect '^conversation ended$'
  [ ! -e "$state" ] && [ ! -e "$state.ztkdata" ] || fail "--end left files"
  run 2 "${acct[@]}" --end
  expect 'holds no running conversation'
  # The same with an installation directory: its ztkdata/ holds the file meanwhile.
  make_install "$work/inst"
  run 0 "${acct[@]}" --dir "$work/inst" --lpage ACCTL1 ACCTNO=10000001
  ls "$work/inst/ztkdata"/*.DAT >/dev/null 2>&1 || fail "no state file in the installation"
  run 0 "${acct[@]}" --dir "$work/inst" --end
  [ -z "$(ls "$work/inst/ztkdata")" ] || fail "--end left $(ls "$work/inst/ztkdata")"
  stop_sim
  grep -q 'STOP .*open-conversations=0' "$work/hostsim.log" ||
    fail "conversations left open on the host: $(grep STOP "$work/hostsim.log")"
  no_scratch_left
  ;;

readme)
  # Installed into a prefix of its own, with the programs found through PATH as a user
  # finds them.  The simulator's port 5000 of the examples becomes a free one.
  "${CMAKE:-cmake}" --install "$build" --prefix "$work/prefix" >/dev/null || fail "install failed"
  free=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  export PATH=$work/prefix/bin:$PATH
  mkdir -p "$work/examples"
  awk -v dir="$work/examples" '
    /^```sh$/ { n++; file = sprintf("%s/%02d.sh", dir, n); inblock = 1; next }
    /^```$/ { inblock = 0; next }
    inblock { print > file }
  ' "$src/tools/txr/README.md"
  count=$(ls "$work/examples" | wc -l)
  [ "$count" -ge 3 ] || fail "found $count examples in the README"
  for ex in "$work/examples"/*.sh; do
    sed -i "s/5000/$free/g" "$ex"
    (cd "$work/tmp" && bash -euo pipefail "$ex") >"$work/out" 2>&1 ||
      { echo "--- $ex:"; cat "$ex"; fail "README example $(basename "$ex") failed"; }
    cat "$work/out" >>"$work/all.out"
    echo "ok: example $(basename "$ex")"
  done
  # What the README says they show.
  cp "$work/all.out" "$work/out"
  expect '^usage: ztk-txr'
  expect '^DESCR=HEX BOLT M8 X 40$'
  expect '— 9724 The connect request was rejected\. \(127\.0\.0\.1:[0-9]+\)$'
  expect '— 9712 Host not found\. \(unknown host no-such-host\.invalid\)$'
  expect '^exit status 1$'
  expect 'DEPOSIT POSTED'
  expect '^error 1008: '
  expect '^conversation ended$'
  expect 'Entering : ZTKTran::doTXR'
  [ ! -e "$work/tmp/acct.state" ] || fail "the conversation examples left acct.state"
  ;;

*)
  fail "unknown case $case_"
  ;;
esac
echo "ok: $case_"
