#!/usr/bin/env bash
# The simulator as an application developer meets it: installed into a
# prefix that is then moved, driven by iosim alone. Sets inputs, runs
# pinstate and the example application through iosim run, checks outputs,
# switches a fault on and off.
# Usage: iosim_install_test.sh BUILD_DIR EXAMPLE_PROGRAM
set -euo pipefail
build=$1 example=$2
work=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null || true; rm -rf "$work"' EXIT

fail() { echo "FAIL: $*" >&2; exit 1; }
expect() { [ "$2" = "$3" ] || fail "$1: got '$2', wanted '$3'"; }

# Waits up to ten seconds for a line in a file.
await() {
  for _ in $(seq 200); do
    grep -q "$2" "$1" && return 0
    sleep 0.05
  done
  fail "no '$2' in $1: $(cat "$1")"
}

cmake --install "$build" --prefix "$work/installed" >/dev/null
mv "$work/installed" "$work/moved"
bin=$work/moved/bin
export IOSIM_DIR=$work/state
mkdir "$IOSIM_DIR"

"$bin/iosim" input 2 1
expect "input 2" "$("$bin/iosim" run -- "$bin/pinstate" -g 1 -n 2)" "DIN(2):High "
"$bin/iosim" run "$bin/pinstate" -s 1 -n 4
expect "output 4" "$("$bin/iosim" output 4)" 1
expect "output 3" "$("$bin/iosim" output 3)" 0
"$bin/iosim" serial 1 3
expect "ttyQ1" "$("$bin/iosim" run "$bin/wiremode" /dev/ttyQ1)" "Now setting is RS485-4WIRES interface."

# The example application, linked with the DIO library, sees a change.
"$bin/iosim" run "$example" 0 2 0 >"$work/events" &
await "$work/events" "^watching input 0$"
"$bin/iosim" input 1 1
await "$work/events" "^event port 0 at "
# A script starts background jobs with SIGINT ignored, and iosim keeps it so.
kill -TERM %1
wait %1 || fail "the example ended with status $?"

"$bin/iosim" fault dio refuse
status=0
out=$("$bin/iosim" run "$bin/pinstate" -g 1 -n 2) || status=$?
expect "refused read" "$out/$status" "GET DI error/255"
"$bin/iosim" fault dio none
expect "after the fault" "$("$bin/iosim" run "$bin/pinstate" -g 1 -n 2)" "DIN(2):High "

# The Python module, from the same moved prefix.
site=$(cd "$work/moved" && find . -path '*/dist-packages' -type d | head -1)
if [ -n "$site" ]; then
  expect "python" "$(cd / && PYTHONPATH=$work/moved/$site "$bin/iosim" run /usr/bin/python3 -c \
    'import lineio; print(lineio.read_input(1))')" 1
fi

# Outside iosim run nothing is simulated.
expect "plain run" "$("$bin/pinstate" -g 1 -n 2 || true)" "GET DI error"
echo "simulator works from a moved prefix"
