#!/usr/bin/env bash
# The Modbus RTU gateway: transactions per second and latency with 1 and 16
# TCP clients (bench/modbus_load: "read discrete inputs 0..3" of unit 1, back
# to back) through lineio-modbusd under the simulator, to a device that
# answers at once on the simulated port's other end (bench/rtu_device),
# against a plain libmodbus RTU master reading the same device directly over
# a pseudo-terminal (bench/rtu_master_load), the floor; at 19200 and 115200
# baud, 8N1, taking turns in each of ROUNDS rounds. A pseudo-terminal has no
# bit time: the line's own time for the same transaction (request and reply
# bits plus the two silences the standard asks for) is computed. Prints a
# Markdown table and the machine's load. Run alone on a built tree:
#   bench/gateway.sh BUILD_DIR [ROUNDS]
# LOAD_MS sets the length of one load (3000 ms).
set -euo pipefail
cd "$(dirname "$0")/.."
build=$1
rounds=${2:-3}
load_ms=${LOAD_MS:-3000}
port=15021
iosim=$build/stage/bin/iosim
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

await_port() { for _ in $(seq 200); do (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0; sleep 0.05; done; return 1; }

# The gateway under load; prints "transactions/s median_us p99_us".
gateway_round() {
  local baud=$1 clients=$2 state path=""
  state=$(mktemp -d -p "$work")
  touch "$state/nolog"
  "$iosim" run --state "$state" -- "$build/modbusd/lineio-modbusd" --port "$port" \
    --max-clients 16 --rtu /dev/ttyQ1 --rtu-baud "$baud" --rtu-framing 8N1 \
    --rtu-interface keep 2>"$state/err" &
  local server=$!
  for _ in $(seq 200); do
    path=$("$iosim" --state "$state" tty 1 2>/dev/null) && break
    sleep 0.05
  done
  "$build/bench/rtu_device" "$path" &
  local device=$!
  await_port "$port" || { kill "$server" "$device"; return 1; }
  "$build/bench/modbus_load" "$port" "$clients" "$load_ms" || cat "$state/err" >&2
  kill "$server"
  wait "$server" 2>/dev/null || true
  kill "$device" 2>/dev/null || true
  wait "$device" 2>/dev/null || true
}

# The floor: the master reads the device directly.
direct_round() {
  local baud=$1 path
  coproc DEVICE { exec "$build/bench/rtu_device" --pty; }
  local device=$DEVICE_PID
  read -r path <&"${DEVICE[0]}"
  "$build/bench/rtu_master_load" "$path" "$baud" "$load_ms"
  kill "$device"
  wait "$device" 2>/dev/null || true
}

median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
field() { cut -d' ' -f"$1" | median; }

load() { cut -d' ' -f1 /proc/loadavg; }
load_before=$(load)
echo "| Rate | Clients | Through the gateway: transactions/s | p50 µs | p99 µs | Direct libmodbus master: transactions/s | p50 µs | p99 µs | A real line allows: transactions/s | Gateway's own time p50 µs | Bus busy % |"
echo "|---|---|---|---|---|---|---|---|---|---|---|"
for baud in 19200 115200; do
  declare -A results=()
  for round in $(seq 0 $((rounds - 1))); do
    # The three take turns, starting one later each round.
    for turn in 0 1 2; do
      case $(((round + turn) % 3)) in
        0) results[direct]+="$(direct_round "$baud")"$'\n' ;;
        1) results[1]+="$(gateway_round "$baud" 1)"$'\n' ;;
        2) results[16]+="$(gateway_round "$baud" 16)"$'\n' ;;
      esac
    done
  done
  direct_rate=$(printf '%s' "${results[direct]}" | field 1)
  direct_p50=$(printf '%s' "${results[direct]}" | field 2)
  direct_p99=$(printf '%s' "${results[direct]}" | field 3)
  for clients in 1 16; do
    rate=$(printf '%s' "${results[$clients]}" | field 1)
    p50=$(printf '%s' "${results[$clients]}" | field 2)
    p99=$(printf '%s' "${results[$clients]}" | field 3)
    # 8N1: 10 bits a character; a request of 8 characters, a reply of 6.
    awk -v baud="$baud" -v clients="$clients" -v rate="$rate" -v p50="$p50" -v p99="$p99" \
      -v drate="$direct_rate" -v dp50="$direct_p50" -v dp99="$direct_p99" 'BEGIN {
        char_us = 10 * 1e6 / baud
        silence_us = baud > 19200 ? 1750 : 3.5 * char_us
        line_us = 14 * char_us + 2 * silence_us
        own = p50 - dp50 - silence_us
        busy = 100 * rate * (silence_us + dp50) / 1e6
        printf "| %d | %d | %d | %.1f | %.1f | %d | %.1f | %.1f | %.1f (%.0f µs: %.0f bits, 2 × %.0f µs silence) | %s | %.0f |\n",
          baud, clients, rate, p50, p99, drate, dp50, dp99, 1e6 / line_us, line_us,
          14 * 10, silence_us, clients == 1 ? sprintf("%.1f", own) : "", busy
      }'
  done
done
echo
echo "Load average (1 minute) when the rounds began and ended: $load_before and $(load), on $(nproc) cores."
