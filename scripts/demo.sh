#!/usr/bin/env bash
# Builds everything and shows pinstate at work against the device simulator.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh build
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
cmake --build build/release -j"$(nproc)" >/dev/null

state=$(mktemp -d)
trap 'rm -rf "$state"' EXIT
export IOSIM_DIR="$state"
export LD_PRELOAD="$PWD/build/release/sim/libiosim.so"
echo 1 >"$state/dio.in0" # input 1 is high

run() {
  printf '$ %s\n' "$*"
  "$@" || printf '(exit status %d)\n' "$?"
}
export PATH="$PWD/build/release/pinstate:$PATH"
run pinstate -s 1 -n 2
run pinstate -g 0 -n 2
run pinstate -g 1 -n 1
run pinstate -h 2>/dev/null
echo
echo "Requests the simulated driver received:"
cat "$state/log"
