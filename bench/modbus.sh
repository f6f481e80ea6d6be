#!/usr/bin/env bash
# Modbus TCP: requests per second and latency with 1 and 16 clients, for
# lineio-modbusd, two minimal libmodbus servers making the same device calls
# (one select loop; a thread per client) and a pymodbus server; all on the
# in-memory stand-in for the driver, loaded by bench/modbus_load, the servers
# taking turns in each of ROUNDS rounds, in an order that rotates from round
# to round. Prints a Markdown table, the ratios and the machine's load. Run
# by bench/run.sh, or alone on a built tree:
#   bench/modbus.sh BUILD_DIR [ROUNDS]
# LOAD_MS sets the length of one load (3000 ms); SERVERS picks servers by
# key (default: "lineio select threads pymodbus").
set -euo pipefail
cd "$(dirname "$0")/.."
build=$1
rounds=${2:-3}
load_ms=${LOAD_MS:-3000}
python=/usr/bin/python3
modbus_port=15020

await_port() { for _ in $(seq 200); do (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0; sleep 0.05; done; return 1; }
# Runs one server, loads it, stops it; prints "requests/s median_us p99_us".
modbus_round() {
  local clients=$1
  shift
  LD_PRELOAD="$build/bench/libmemdev.so" "$@" >/dev/null 2>&1 &
  local server=$!
  await_port "$modbus_port" || { kill "$server"; return 1; }
  "$build/bench/modbus_load" "$modbus_port" "$clients" "$load_ms"
  kill "$server"
  wait "$server" 2>/dev/null || true
}
# key|name|command
all=(
  "lineio|lineio-modbusd|$build/modbusd/lineio-modbusd --port $modbus_port --max-clients 16"
  "select|libmodbus, select loop|$build/bench/ref_modbus_server $modbus_port"
  "threads|libmodbus, thread per client|$build/bench/ref_modbus_threads $modbus_port"
  "pymodbus|pymodbus|$python bench/pymodbus_server.py $modbus_port"
)
servers=()
for entry in "${all[@]}"; do
  [[ " ${SERVERS:-lineio select threads pymodbus} " == *" ${entry%%|*} "* ]] && servers+=("${entry#*|}")
done

load() { cut -d' ' -f1 /proc/loadavg; }
load_before=$(load)
echo "| Server | Clients | Requests/s (median of $rounds rounds) | Median latency µs | p99 latency µs |"
echo "|---|---|---|---|---|"
declare -A rps
middle=$(((rounds + 1) / 2))
for clients in 1 16; do
  declare -A results=()
  for round in $(seq 0 $((rounds - 1))); do
    # Each round starts with the next server, so none always follows the same one.
    for turn in $(seq 0 $((${#servers[@]} - 1))); do
      entry=${servers[$(((round + turn) % ${#servers[@]}))]}
      IFS='|' read -r name command <<<"$entry"
      # shellcheck disable=SC2086 # the command splits into words
      results[$name]+="$(modbus_round "$clients" $command)"$'\n'
    done
  done
  for entry in "${servers[@]}"; do
    IFS='|' read -r name _ <<<"$entry"
    read -r r median p99 < <(printf '%s' "${results[$name]}" | sort -n | sed -n "${middle}p")
    rps[$name/$clients]=$r
    printf '| %s | %s | %s | %s | %s |\n' "$name" "$clients" "$r" "$median" "$p99"
  done
  unset results
done
ratio() { echo "$1 $2" | awk '{ printf "%.2f", $1 / $2 }'; }
echo
for entry in "${servers[@]}"; do
  IFS='|' read -r name _ <<<"$entry"
  [ "$name" = lineio-modbusd ] || [ -z "${rps[lineio-modbusd/1]:-}" ] && continue
  echo "lineio-modbusd / $name: $(ratio "${rps[lineio-modbusd/1]}" "${rps[$name/1]}") with 1 client, $(ratio "${rps[lineio-modbusd/16]}" "${rps[$name/16]}") with 16."
done
echo
echo "Load average (1 minute) when the rounds began and ended: $load_before and $(load), on $(nproc) cores."
