#!/usr/bin/env bash
# The MQTT bridge's unit as an install writes it: a unit systemd accepts,
# whose stop command and start command share the pulse record in the
# runtime directory the unit makes. (The stop command itself runs in the
# bridge's tests, after a SIGKILL.)
# Usage: mqtt_unit_test.sh BUILD_DIR
set -euo pipefail
build=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

fail() { echo "FAIL: $*" >&2; exit 1; }

cmake --install "$build" --component mqtt --prefix "$work/prefix" >/dev/null
unit=$work/prefix/lib/systemd/system/lineio-mqtt.service
systemd-analyze verify --man=no "$unit" || fail "systemd-analyze does not accept $unit"
record='--pulse-file %t/lineio-mqtt/pulses'
grep -q "^ExecStart=$work/prefix/bin/lineio-mqtt --config $work/prefix/etc/lineio/lineio-mqtt.toml $record\$" "$unit" ||
  fail "the unit's ExecStart= reads no configuration file or keeps no pulse record"
# shellcheck disable=SC2016 # the unit's text, not this shell's
grep -q "^ExecStopPost=$work/prefix/bin/lineio-mqtt --apply-safe-outputs \${SAFE_OUTPUTS} $record\$" \
  "$unit" || fail "the unit's ExecStopPost= does not apply SAFE_OUTPUTS with the pulse record"
grep -q '^RuntimeDirectory=lineio-mqtt$' "$unit" || fail "the unit makes no runtime directory"
grep -q '^Environment=SAFE_OUTPUTS=----$' "$unit" || fail "the default pattern is not ----"
echo "unit test passed"
