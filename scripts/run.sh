#!/usr/bin/env bash
# Installs what is missing, builds a Release build and runs the server on port 8005
# (loopback only) with one simulated instrument in the background. Ctrl-C stops both.
# Extra arguments go to the server (for example --open-override or --debug 2).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$root/scripts/install-deps.sh"

build="$root/build/release"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVERODOVE_TESTS=OFF
cmake --build "$build"

server="$build/src/app/veRodove"
sim="$build/src/app/veRodoveSim"
if [[ ! -x "$server" ]]; then
  echo "Built. The server program does not exist yet, so there is nothing to run."
  exit 0
fi

sim_pid=""
stop_sim() {
  if [[ -n "$sim_pid" ]]; then
    kill -TERM "$sim_pid" 2>/dev/null || true
    wait "$sim_pid" 2>/dev/null || true
  fi
}
trap stop_sim EXIT

if [[ -x "$sim" ]]; then
  # The instrument appears in the device folder that the server scans.
  "$sim" --count 1 &
  sim_pid=$!
fi

echo "veRodove listens on 127.0.0.1:8005; press Ctrl-C to stop."
# In the foreground, so that Ctrl-C reaches it; it stops its workers and exits 0.
"$server" --port 8005 "$@"
