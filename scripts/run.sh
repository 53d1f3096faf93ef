#!/usr/bin/env bash
# Installs what is missing, builds a Release build and runs the server (loopback only, port
# 8005 unless a port option is given) with one simulated instrument in the background.
# Ctrl-C, SIGTERM or SIGHUP to the script stops the server in order; the script then stops
# the simulator and ends with the server's exit code. A second one ends the server at once.
# Extra arguments go to the server (for example -p 8016, --open-override or --debug 2).
# VERODOVE_SIM_ARGS holds options for the simulator, split into words at blanks and passed
# as they stand (for example "--dut R=1k||C=100n --xport 0=tamp --control /tmp/sim.ctl");
# the script's own --count 1 goes first unless the words give --count themselves.
#
# The folders come from the environment as the programs read them (VERODOVE_RUNTIME_DIR,
# VERODOVE_USB_DIR, TMPDIR). VERODOVE_BIN_DIR names a folder that holds veRodove and
# veRodoveSim already built: then nothing is installed or built.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

if [[ -n "${VERODOVE_BIN_DIR:-}" ]]; then
  server="$VERODOVE_BIN_DIR/veRodove"
  sim="$VERODOVE_BIN_DIR/veRodoveSim"
else
  "$root/scripts/install-deps.sh"
  build="$root/build/release"
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVERODOVE_TESTS=OFF
  cmake --build "$build"
  server="$build/src/app/veRodove"
  sim="$build/src/app/veRodoveSim"
fi
if [[ ! -x "$server" ]]; then
  echo "There is no server program at $server, so there is nothing to run."
  exit 0
fi

# The port the server will use: the user's port option (-p N, -pN, --port N, --port=N, or
# --po/--por as the server takes them), else 8005 added here. A negative number stands for
# its 16-bit pattern.
port=""
where="127.0.0.1:"
args=("$@")
for ((i = 0; i < ${#args[@]}; i++)); do
  case "${args[i]}" in
    -p | --po | --por | --port) port="${args[i + 1]:-}" ;;
    --po=* | --por=* | --port=*) port="${args[i]#*=}" ;;
    -p*) port="${args[i]#-p}" ;;
    --open-override) where="every address, port " ;;
  esac
done
if [[ -z "$port" ]]; then
  port=8005
  args=(--port 8005 "${args[@]}")
elif [[ "$port" =~ ^-[0-9]+$ ]] && ((port >= -32768)); then
  port=$((port + 65536))
fi

# The server and the simulator each run in a session of their own, so that a signal for
# the script (the terminal's Ctrl-C to its foreground job, `timeout`, a service manager,
# `kill %1`) reaches them through the script alone, and only once. The script passes each
# one on to the server as SIGTERM: the server stops in order on the first and ends at once
# on the second (SIGINT would be lost while it starts, as it inherits SIGINT ignored, and
# it has no SIGHUP handler). The simulator is stopped after the server.
sim_pid=""
server_pid=""
pending=""
pass_on() {
  if [[ -n "$server_pid" ]]; then
    kill -TERM "$server_pid" 2>/dev/null || true
  else
    pending=1
  fi
}
# Waits until the process `$1` has ended; `wait` returns early whenever a signal was passed
# on. A second `wait` for a process already waited for gives its exit code again.
wait_end() {
  while kill -0 "$1" 2>/dev/null; do
    wait "$1" 2>/dev/null || true
  done
}
stop_all() {
  if [[ -n "$server_pid" ]]; then
    kill -TERM "$server_pid" 2>/dev/null || true
    wait_end "$server_pid"
    server_pid=""
  fi
  if [[ -n "$sim_pid" ]]; then
    kill -TERM "$sim_pid" 2>/dev/null || true
    wait_end "$sim_pid"
    sim_pid=""
  fi
}
trap stop_all EXIT
trap pass_on INT TERM HUP

# Split at blanks only: no quote removal, no file-name expansion, so "R=1k||C=100n" or a
# "*" stays the word it is.
sim_args=()
read -r -a sim_args <<<"${VERODOVE_SIM_ARGS:-}"
own_count=(--count 1)
for word in "${sim_args[@]}"; do
  if [[ "$word" == --count ]]; then
    own_count=()
  fi
done

if [[ -x "$sim" ]]; then
  setsid "$sim" "${own_count[@]}" "${sim_args[@]}" &
  sim_pid=$!
fi
if [[ -n "$pending" ]]; then
  exit 0
fi

echo "veRodove listens on $where$port; press Ctrl-C to stop."
# Standard input stays the script's, so that --endless false still sees a key press.
setsid "$server" "${args[@]}" <&0 &
server_pid=$!
if [[ -n "$pending" ]]; then
  pass_on
fi
wait_end "$server_pid"
status=0
wait "$server_pid" || status=$?
server_pid=""
stop_all
exit "$status"
