#!/usr/bin/env bash
# A start with the configuration file against the same settings on the
# command line: each server with --check-config, which reads its settings
# as a start does and stops before the device and the network, from a file
# as the package installs it (every key commented, with its description)
# with every key set below, and from the same options alone; by turns in
# each round (bench/paired). Prints a Markdown table.
# Usage: bench/config_start.sh BUILD_DIR [RUNS]
set -euo pipefail
cd "$(dirname "$0")/.."
build=$1 runs=${2:-1000}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# key = value lines, and the same as options.
modbusd_keys='listen = "0.0.0.0"
port = 1502
writable = true
allow = ["192.168.10.0/24", "10.1.0.0/16", "172.16.0.0/12", "fd00::/8"]
max-clients = 16
idle-timeout = 120
unit-id = 250
frame-timeout = 3
safe-outputs = "0000"
watchdog = 1000
rtu = "/dev/ttyQ1"
rtu-baud = 9600
rtu-framing = "8N1"
rtu-interface = "keep"
rtu-timeout = 200
rtu-retries = 2
rtu-units = "1-10,20"
rtu-max-wait = 2000
answer-broadcasts = true'
modbusd_options=(--listen 0.0.0.0 --port 1502 --writable --allow 192.168.10.0/24
  --allow 10.1.0.0/16 --allow 172.16.0.0/12 --allow fd00::/8 --max-clients 16 --idle-timeout 120
  --unit-id 250 --frame-timeout 3 --safe-outputs 0000 --watchdog 1000 --rtu /dev/ttyQ1
  --rtu-baud 9600 --rtu-framing 8N1 --rtu-interface keep --rtu-timeout 200 --rtu-retries 2
  --rtu-units 1-10,20 --rtu-max-wait 2000 --answer-broadcasts)
mqtt_keys='host = "broker.lan"
port = 8884
id = "press-4"
prefix = "plant/press-4"
credentials = "/run/credentials/lineio-mqtt.service/mqtt"
cafile = "/etc/ssl/site-ca.pem"
capath = "/etc/ssl/certs"
writable = true
no-discovery = true
discovery-prefix = "ha"
hold-ms = 40
poll-interval = "5ms"
safe-outputs = "0000"
offline-safe = 60
pulse-file = "/run/lineio-mqtt/pulses"'
mqtt_options=(--host broker.lan --port 8884 --id press-4 --prefix plant/press-4
  --credentials /run/credentials/lineio-mqtt.service/mqtt --cafile /etc/ssl/site-ca.pem
  --capath /etc/ssl/certs --writable --no-discovery --discovery-prefix ha --hold-ms 40
  --poll-interval 5ms --safe-outputs 0000 --offline-safe 60 --pulse-file /run/lineio-mqtt/pulses)

echo "| Server | With the file, median µs | Options alone, median µs | Paired ratio | File less options, median of paired differences µs | File bytes |"
echo "|---|---|---|---|---|---|"
for server in modbusd mqtt; do
  program=$build/$server/lineio-$server
  file=$work/$server.toml
  keys=${server}_keys options=${server}_options[@]
  { cat "$server/lineio-$server.toml"; echo; echo "${!keys}"; } >"$file"
  # The two must be the same settings, or the figure compares nothing.
  from_file=$("$program" --config "$file" --check-config)
  from_options=$("$program" "${!options}" --check-config)
  [ "$from_file" = "$from_options" ] || { echo "lineio-$server: the file and the options differ" >&2; exit 1; }
  read -r with without ratio difference < <("$build/bench/paired" "$runs" \
    "$program" --config "$file" --check-config -- "$program" "${!options}" --check-config)
  printf '| lineio-%s | %s | %s | %s | %s | %s |\n' "$server" "$with" "$without" "$ratio" \
    "$difference" "$(stat -c %s "$file")"
done
