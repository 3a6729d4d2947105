# Starts ztk-hostsim as a child on a port the system picks and reads the port back; sourced
# by the scripts that run it (the demo, make serve, the ztk-txr and package tests).
#
#   hostsim_start PROGRAM FIFO [ARGS...]
#
# runs PROGRAM --port 0 ARGS... in the background with its output into the named pipe FIFO
# (made here) and waits at most 60 s for its first line, "listening on 127.0.0.1:PORT".
# Sets sim_pid, sim_line (that line), sim_port (PORT; empty when the line is not that) and
# sim_fd (the pipe's read end, left open for whatever the program writes after it).
hostsim_start() {
  local program=$1 fifo=$2
  shift 2
  mkfifo "$fifo"
  "$program" --port 0 "$@" >"$fifo" 2>&1 &
  sim_pid=$!
  exec {sim_fd}<"$fifo"
  sim_line=
  read -r -t 60 sim_line <&"$sim_fd" || true
  sim_port=
  if [[ "$sim_line" =~ ^listening\ on\ 127\.0\.0\.1:([0-9]+)$ ]]; then
    sim_port=${BASH_REMATCH[1]}
  fi
}
