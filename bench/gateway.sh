#!/usr/bin/env bash
# The Modbus RTU gateway: lineio-modbusd under the simulator, loaded over TCP
# by bench/modbus_load ("read discrete inputs 0..3" of unit 1), to a device
# on the simulated port's other end (bench/rtu_device), against a plain
# libmodbus RTU master reading the same device directly over a
# pseudo-terminal (bench/rtu_master_load), the floor. 8N1; each measure takes
# turns in each of ROUNDS rounds, starting one later each round:
#  - silences: GAP_COUNT gaps in all (1000, shared among the rounds)
#    between the end of a reply and the first byte of the next request, as
#    the device stamps them, one client one request at a time, the device
#    answering after 0, 5 and 20 ms, at 9600 and 19200 baud; the standard
#    asks for 3.5 characters. The device runs at real-time priority where
#    it may, so that its stamps fall close to what they stamp;
#  - turns: one client asking one request at a time among 7 and 10
#    connections that each keep 4 requests outstanding, at 19200 baud; its
#    median wait in transactions on the bus should stay within one round of
#    the connections plus its own;
#  - throughput: transactions per second and latency with 1 and 16 clients back
#    to back, at 19200 and 115200 baud. A pseudo-terminal has no bit time:
#    the line's own time for the same transaction (request and reply bits
#    plus the two silences) is computed.
# Prints Markdown tables and the machine's load. Run alone on a built tree:
#   bench/gateway.sh BUILD_DIR [ROUNDS]
# LOAD_MS sets the length of one load of the last two measures (3000 ms);
# MEASURES, which of them run ("silences turns throughput").
set -euo pipefail
cd "$(dirname "$0")/.."
build=$1
rounds=${2:-3}
load_ms=${LOAD_MS:-3000}
gap_count=${GAP_COUNT:-1000}
measures=${MEASURES:-silences turns throughput}
port=15021
iosim=$build/stage/bin/iosim
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
realtime=() # what the device runs under

await_port() { for _ in $(seq 200); do (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0; sleep 0.05; done; return 1; }

# The device's options: a delay before each reply, and where its stamps go.
device_options() {
  local delay=$1 log=$2
  printf '%s\n' -d "$delay"
  [[ -z $log ]] || printf '%s\n' -l "$log"
}

# The gateway at BAUD, its device answering after DELAY ms and stamping to
# LOG (none if empty), loaded by modbus_load [OPTIONS] PORT CLIENTS MS;
# prints modbus_load's "transactions/s median_us p99_us".
gateway_round() {
  local baud=$1 delay=$2 log=$3 clients=$4 ms=$5 state path="" options
  shift 5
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
  mapfile -t options < <(device_options "$delay" "$log")
  "${realtime[@]}" "$build/bench/rtu_device" "${options[@]}" "$path" &
  local device=$!
  await_port "$port" || { kill "$server" "$device"; return 1; }
  if ! "$build/bench/modbus_load" "$@" "$port" "$clients" "$ms"; then
    cat "$state/err" >&2
    kill -0 "$device" 2>/dev/null || echo "gateway.sh: the device on $path had ended" >&2
  fi
  kill "$server"
  wait "$server" 2>/dev/null || true
  kill "$device" 2>/dev/null || true
  wait "$device" 2>/dev/null || true
}

# The floor: the master reads the device directly, with rtu_master_load
# [OPTIONS] PATH BAUD MS.
direct_round() {
  local baud=$1 delay=$2 log=$3 ms=$4 path options
  shift 4
  mapfile -t options < <(device_options "$delay" "$log")
  coproc DEVICE { exec "${realtime[@]}" "$build/bench/rtu_device" "${options[@]}" --pty; }
  local device=$DEVICE_PID
  read -r path <&"${DEVICE[0]}"
  "$build/bench/rtu_master_load" "$@" "$path" "$baud" "$ms"
  kill "$device"
  wait "$device" 2>/dev/null || true
}

median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
field() { cut -d' ' -f"$1" | median; }
# The gaps in a device's stamps, in microseconds, least first: from the
# reply's write returning (FROM 2) or called (FROM 1) to the next request.
gaps() {
  local from=$1
  shift
  cat "$@" | awk -v from="$from" '{ printf "%.1f\n", ($3 - $from) / 1000 }' | sort -n
}
load() { cut -d' ' -f1 /proc/loadavg; }
load_line() { echo "Load average (1 minute) when these rounds began and ended: $1 and $(load), on $(nproc) cores."; }

# The silences the gateway keeps, against the direct master's.
silences() {
  local load_before baud delay round turn tag priority="the machine's own priority"
  load_before=$(load)
  if chrt -f 10 true 2>/dev/null; then
    realtime=(chrt -f 10)
    priority="real-time priority (chrt -f 10)"
  fi
  # One more transaction than gaps: the first request follows no reply.
  local count=$(((gap_count + rounds - 1) / rounds + 1)) bound=$((gap_count * 200))
  for round in $(seq 0 $((rounds - 1))); do
    for baud in 9600 19200; do
      for delay in 0 5 20; do
        for turn in 0 1; do
          tag=$baud-$delay-$round
          case $(((round + turn) % 2)) in
            0) direct_round "$baud" "$delay" "$work/direct-$tag.gaps" "$bound" -n "$count" \
              >>"$work/direct-$baud-$delay.load" ;;
            1) gateway_round "$baud" "$delay" "$work/gateway-$tag.gaps" 1 "$bound" -n "$count" \
              >>"$work/gateway-$baud-$delay.load" ;;
          esac
        done
      done
    done
  done
  realtime=()
  echo "| Rate | Device's delay ms | 3.5 characters µs | Through the gateway: least gap µs | median gap µs | least gap from the reply's write call µs | transaction p50 µs | Direct libmodbus master: least gap µs | median gap µs | transaction p50 µs | Gaps | Never below 3.5 characters |"
  echo "|---|---|---|---|---|---|---|---|---|---|---|---|"
  for baud in 9600 19200; do
    for delay in 0 5 20; do
      local g_gaps d_gaps g_called
      g_gaps=$(gaps 2 "$work/gateway-$baud-$delay"-*.gaps)
      g_called=$(gaps 1 "$work/gateway-$baud-$delay"-*.gaps | sed -n 1p)
      d_gaps=$(gaps 2 "$work/direct-$baud-$delay"-*.gaps)
      awk -v baud="$baud" -v delay="$delay" \
        -v gmin="$(head -1 <<<"$g_gaps")" -v gp50="$(median <<<"$g_gaps")" \
        -v gcalled="$g_called" -v gtx="$(field 2 <"$work/gateway-$baud-$delay.load")" \
        -v dmin="$(head -1 <<<"$d_gaps")" -v dp50="$(median <<<"$d_gaps")" \
        -v dtx="$(field 2 <"$work/direct-$baud-$delay.load")" \
        -v count="$(wc -l <<<"$g_gaps")" 'BEGIN {
          silence_us = baud > 19200 ? 1750 : 3.5 * 10 * 1e6 / baud
          printf "| %d | %d | %.0f | %.1f | %.1f | %.1f | %.1f | %.1f | %.1f | %.1f | %d | %s |\n",
            baud, delay, silence_us, gmin, gp50, gcalled, gtx, dmin, dp50, dtx, count,
            (gmin >= silence_us ? "yes" : "**no**")
        }'
    done
  done
  echo
  echo "The device ran at $priority."
  load_line "$load_before"
}

# A client one request at a time among connections that keep the bus busy.
turns() {
  local load_before round turn connections baud=19200
  load_before=$(load)
  for round in $(seq 0 $((rounds - 1))); do
    for turn in 0 1; do
      connections=$((turn == round % 2 ? 7 : 10))
      gateway_round "$baud" 0 "" 1 "$load_ms" -p "$connections" >>"$work/turns-$connections"
    done
  done
  echo "| Rate | Connections keeping 4 requests outstanding | Transactions/s on the bus | Mean transaction µs | Polling client's wait p50 µs | p99 µs | p50 in transactions | p99 in transactions | At most (connections + 1) |"
  echo "|---|---|---|---|---|---|---|---|---|"
  for connections in 7 10; do
    # Each round's wait in its own round's transactions, then the median.
    awk '{ print $1, $2, $3, $4, $2 / $4, $3 / $4 }' "$work/turns-$connections" \
      >"$work/turns-$connections.ratio"
    local f=$work/turns-$connections.ratio
    awk -v baud="$baud" -v c="$connections" -v rate="$(field 1 <"$f")" \
      -v p50="$(field 2 <"$f")" -v p99="$(field 3 <"$f")" -v mean="$(field 4 <"$f")" \
      -v t50="$(field 5 <"$f")" -v t99="$(field 6 <"$f")" 'BEGIN {
        # A round robin among connections that always have a request waiting
        # gives exactly c + 1 (the poller asks again as soon as it is
        # answered, and its turn comes after one transaction of each of the
        # others): up to 1 % over it is noise in the measuring.
        met = t50 <= c + 1 ? "yes" : t50 <= 1.01 * (c + 1) ? "at the bound" : "**no**"
        printf "| %d | %d | %d | %.0f | %.1f | %.1f | %.2f | %.2f | %s |\n",
          baud, c, rate, mean, p50, p99, t50, t99, met
      }'
  done
  echo
  load_line "$load_before"
}

# Transactions per second and latency, back to back, against the floor.
throughput() {
  local load_before baud round turn
  load_before=$(load)
  echo "| Rate | Clients | Through the gateway: transactions/s | p50 µs | p99 µs | Direct libmodbus master: transactions/s | p50 µs | p99 µs | A real line allows: transactions/s | Gateway's own time p50 µs | Bus busy % | The request's 8 characters µs | Own time p50, the request's line time counted µs | Bus busy, the request's line time counted % |"
  echo "|---|---|---|---|---|---|---|---|---|---|---|---|---|---|"
  for baud in 19200 115200; do
    declare -A results=()
    for round in $(seq 0 $((rounds - 1))); do
      # The three take turns, starting one later each round.
      for turn in 0 1 2; do
        case $(((round + turn) % 3)) in
          0) results[direct]+="$(direct_round "$baud" 0 "" "$load_ms")"$'\n' ;;
          1) results[1]+="$(gateway_round "$baud" 0 "" 1 "$load_ms")"$'\n' ;;
          2) results[16]+="$(gateway_round "$baud" 0 "" 16 "$load_ms")"$'\n' ;;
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
      # The bus counts the silence from the request's last byte as a line
      # would carry it, and on a pseudo-terminal the reply is in before
      # then: the request's line time, not the device's round trip, comes
      # before the silence (the last two columns).
      awk -v baud="$baud" -v clients="$clients" -v rate="$rate" -v p50="$p50" -v p99="$p99" \
        -v drate="$direct_rate" -v dp50="$direct_p50" -v dp99="$direct_p99" 'BEGIN {
          char_us = 10 * 1e6 / baud
          silence_us = baud > 19200 ? 1750 : 3.5 * char_us
          request_us = 8 * char_us
          line_us = 14 * char_us + 2 * silence_us
          own = p50 - dp50 - silence_us
          busy = 100 * rate * (silence_us + dp50) / 1e6
          before_us = request_us > dp50 ? request_us : dp50
          busy_sent = 100 * rate * (silence_us + before_us) / 1e6
          printf "| %d | %d | %d | %.1f | %.1f | %d | %.1f | %.1f | %.1f (%.0f µs: %.0f bits, 2 × %.0f µs silence) | %s | %.0f | %.0f | %s | %.0f |\n",
            baud, clients, rate, p50, p99, drate, dp50, dp99, 1e6 / line_us, line_us,
            14 * 10, silence_us, clients == 1 ? sprintf("%.1f", own) : "", busy, request_us,
            clients == 1 ? sprintf("%.1f", p50 - silence_us - before_us) : "", busy_sent
        }'
    done
  done
  echo
  load_line "$load_before"
}

for measure in $measures; do
  case $measure in
    silences | turns | throughput) "$measure" ;;
    *) echo "gateway.sh: no measure named $measure" >&2; exit 2 ;;
  esac
  echo
done
