#!/usr/bin/env bash
# The Modbus server's unit as an install writes it: a unit systemd accepts,
# and its stop command, with SAFE_OUTPUTS from the unit and then from a
# drop-in as systemd resolves it, run under the device simulator.
# Usage: modbusd_unit_test.sh BUILD_DIR SIMULATOR_LIBRARY
set -euo pipefail
build=$1 preload=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

fail() { echo "FAIL: $*" >&2; exit 1; }

cmake --install "$build" --component modbusd --prefix "$work/prefix" >/dev/null
cmake --install "$build" --component runtime --prefix "$work/prefix" >/dev/null # wiremode
unit=$work/prefix/lib/systemd/system/lineio-modbusd.service
systemd-analyze verify --man=no "$unit" || fail "systemd-analyze does not accept $unit"

# Runs the unit's ExecStopPost= with the drop-in $1 under the simulator's
# state $2, as systemd would: the last Environment= assignment wins, and
# ${SAFE_OUTPUTS} becomes exactly one word.
run_stop_command() {
  local drop_in=$1 state=$2 value line word
  value=$(sed -n 's/^Environment=SAFE_OUTPUTS=//p' "$unit" "$drop_in" | tail -1)
  line=$(sed -n 's/^ExecStopPost=//p' "$unit")
  [ -n "$line" ] || fail "the unit has no ExecStopPost="
  local command=()
  read -ra words <<<"$line"
  for word in "${words[@]}"; do
    # shellcheck disable=SC2016 # the unit's text, not this shell's
    [ "$word" = '${SAFE_OUTPUTS}' ] && word=$value
    command+=("$word")
  done
  IOSIM_DIR=$state LD_PRELOAD=$preload "${command[@]}" 2>"$state/err"
}

# Outputs 1..4 as the simulator holds them, as "0110".
outputs() {
  local state=$1 levels="" i
  for i in 0 1 2 3; do
    levels+=$(cat "$state/dio.out$i" 2>/dev/null || echo 0)
  done
  echo "$levels"
}

# drop-in's SAFE_OUTPUTS (none: the unit's own), fault, status, outputs after, message
while IFS='|' read -r pattern fault status after message; do
  state=$(mktemp -d -p "$work")
  for i in 0 1 2 3; do echo 1 >"$state/dio.out$i"; done
  [ -z "$fault" ] || touch "$state/dio.$fault"
  drop_in=$state/override.conf
  printf '[Service]\n' >"$drop_in"
  [ -z "$pattern" ] || printf 'Environment=SAFE_OUTPUTS=%s\n' "$pattern" >>"$drop_in"
  code=0
  run_stop_command "$drop_in" "$state" || code=$?
  [ "$code" = "$status" ] || fail "'$pattern': status $code, not $status: $(cat "$state/err")"
  [ "$(outputs "$state")" = "$after" ] || fail "'$pattern': outputs $(outputs "$state"), not $after"
  [ "$(cat "$state/err")" = "$message" ] || fail "'$pattern': said '$(cat "$state/err")'"
  if [ -z "$pattern" ] && grep -q /dev/dio "$state/log" 2>/dev/null; then
    fail "the default pattern opened the device: $(cat "$state/log")"
  fi
done <<'CASES'
||0|1111|lineio-modbusd: safe outputs ---- applied
0000||0|0000|lineio-modbusd: safe outputs 0000 applied
0-10||0|0110|lineio-modbusd: safe outputs 0-10 applied
0000|refuse|1|1111|lineio-modbusd: safe outputs 0000 not applied: output 1: Input/output error
CASES

# The drop-in the unit shows gives the server the same pattern.
# shellcheck disable=SC2016 # the unit's text, not this shell's
grep -q '^#   ExecStart=.* --watchdog [0-9]* --safe-outputs \${SAFE_OUTPUTS}$' "$unit" ||
  fail "the unit shows no watchdog with --safe-outputs \${SAFE_OUTPUTS}"
# The gateway's drop-in, as the unit shows it, is one systemd accepts, and
# gives the server a bus whose interface it keeps.
gateway=$work/gateway.service
{
  cat "$unit"
  sed -n '/^# A gateway/,/^\[Unit\]/s/^#   //p' "$unit"
} >"$gateway"
grep -q '^ExecStartPre=+.*/wiremode /dev/ttyQ1 1$' "$gateway" ||
  fail "the unit shows no gateway drop-in"
grep -q '^ExecStart=.* --rtu /dev/ttyQ1 .*--rtu-interface keep$' "$gateway" ||
  fail "the gateway drop-in does not keep the interface wiremode set"
systemd-analyze verify --man=no "$gateway" || fail "systemd-analyze does not accept the gateway drop-in"
echo "unit test passed"
