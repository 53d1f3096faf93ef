#!/usr/bin/env bash
# Installs what is missing, builds a Release build and runs the server against
# one simulated instrument.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$root/scripts/install-deps.sh"

build="$root/build/release"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVERODOVE_TESTS=OFF
cmake --build "$build"

if [[ ! -x "$build/src/app/veRodove" ]]; then
  echo "Built. The server program does not exist yet, so there is nothing to run."
  exit 0
fi
