#!/usr/bin/env bash
# Builds everything and shows pinstate and pinwatch at work against the
# device simulator, driven by iosim.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh build
cmake --workflow --preset release >/dev/null

build=$PWD/build/release
state=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null || true; rm -rf "$state"' EXIT
export IOSIM_DIR="$state"
export PATH="$build/stage/bin:$build/pinstate:$build/pinwatch:$PATH"

run() {
  printf '$ %s\n' "$*"
  "$@" || printf '(exit status %d)\n' "$?"
}
run iosim input 1 1
run iosim run --log pinstate -s 1 -n 2
run iosim run --log pinstate -g 0 -n 2
run iosim run --log pinstate -g 1 -n 1
run iosim output 2
run iosim run pinstate -h 2>/dev/null
echo
echo "Requests the simulated driver received:"
run iosim log
echo
run iosim input 1 0
printf '$ %s\n' "iosim run pinwatch -I -n 2 1 & iosim pulse 1 100"
iosim run pinwatch -I -n 2 1 >"$state/events" &
until [ -s "$state/events" ]; do sleep 0.01; done # the initial line: watching
iosim pulse 1 100
wait
cat "$state/events"
