#!/usr/bin/env bash
# Measures each tool against the least any program could do for the same run,
# and the input watcher's latency, all under the device simulator. Prints one
# table and writes it, with the machine it ran on, to docs/performance.md and
# a latency plot to docs/performance-latency.png. Run by hand:
#   bench/run.sh [RUNS]
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-1000}
events=${EVENTS:-3000}
scripts/install-deps.sh bench
cmake --preset default >/dev/null
cmake --build --preset default >/dev/null
build=$PWD/build/default

base=/tmp
[ -w /dev/shm ] && base=/dev/shm # a journalled disk would slow the simulator's state files
state=$(mktemp -d -p "$base" lineio-bench.XXXXXX)
work=$(mktemp -d)
trap 'rm -rf "$state" "$work"' EXIT
touch "$state/nolog"
echo 1 >"$state/dio.in1"
echo 2 >"$state/ttyQ1"
sim=(IOSIM_DIR="$state" LD_PRELOAD="$build/stage/lib/lineio/libiosim.so")

pairs=(
  "pinstate -g 1 -n 2|$build/pinstate/pinstate -g 1 -n 2|$build/bench/ref_get_input"
  "pinstate -s 1 -n 2|$build/pinstate/pinstate -s 1 -n 2|$build/bench/ref_set_output"
  "wiremode /dev/ttyQ1|$build/wiremode/wiremode /dev/ttyQ1|$build/bench/ref_wiremode_view"
)

# Median wall time in microseconds of each command, from one hyperfine run.
medians() {
  env "${sim[@]}" hyperfine -N --warmup 50 --runs "$runs" --export-csv "$work/t.csv" "$@" >/dev/null 2>&1
  awk -F, 'NR > 1 { printf "%.1f ", $4 * 1e6 } END { print "" }' "$work/t.csv"
}

# The median of per-pair ratios, the tool and its reference run by turns.
# shellcheck disable=SC2086 # commands split into words
paired_ratio() { env "${sim[@]}" "$build/bench/paired" "$runs" $1 -- $2 | awk '{ print $3 }'; }

# System calls of one run: total, and the calls by name.
syscalls() {
  strace -f -c -o "$work/strace" -E "IOSIM_DIR=$state" -E "LD_PRELOAD=$build/stage/lib/lineio/libiosim.so" $1 >/dev/null 2>&1 || true
  # Columns: % time, seconds, usecs/call, calls, [errors], syscall.
  awk '$1 ~ /^[0-9.]+$/ && $NF != "total" { print $NF, $4 }' "$work/strace" | sort >"$work/calls.$2"
  awk '$NF == "total" { print $4 }' "$work/strace"
}

libraries() { ldd "$1" | awk '!/linux-vdso/ { sub(/\.so.*/, "", $1); sub(/.*\//, "", $1); print $1 }' | sort | paste -sd, -; }

stripped_size() { strip -o "$work/stripped" "$1" && stat -c %s "$work/stripped"; }

table=$work/table.md
{
  echo "| Run | Tool median µs | Reference median µs | Paired ratio | Tool syscalls | Reference syscalls | Tool libraries | Reference libraries | Tool stripped bytes | Reference stripped bytes | Size ratio |"
  echo "|---|---|---|---|---|---|---|---|---|---|---|"
} >"$table"
extra_calls=""
for pair in "${pairs[@]}"; do
  IFS='|' read -r name tool reference <<<"$pair"
  read -r t r < <(medians "$tool" "$reference")
  ratio=$(paired_ratio "$tool" "$reference")
  tool_calls=$(syscalls "$tool" tool)
  reference_calls=$(syscalls "$reference" reference)
  beyond=$(join -a1 -e0 -o 0,1.2,2.2 "$work/calls.tool" "$work/calls.reference" | awk '$2 > $3 { printf "%s%s(+%d)", sep, $1, $2 - $3; sep = " " }')
  [ -n "$beyond" ] && extra_calls+="- $name: $beyond"$'\n'
  tool_bin=${tool%% *} reference_bin=${reference%% *}
  tool_size=$(stripped_size "$tool_bin")
  reference_size=$(stripped_size "$reference_bin")
  printf '| `%s` | %s | %s | %s | %s | %s | %s | %s | %s | %s | %.2f |\n' "$name" "$t" "$r" "$ratio" \
    "$tool_calls" "$reference_calls" "$(libraries "$tool_bin")" "$(libraries "$reference_bin")" \
    "$tool_size" "$reference_size" "$(echo "$tool_size $reference_size" | awk '{ print $1 / $2 }')" >>"$table"
done

watch_table=$work/watch.md
{
  echo "| Watched inputs | Latency median µs | Latency p99 µs | Poll cycle µs | p99 / cycle | Poll thread CPU % |"
  echo "|---|---|---|---|---|---|"
} >"$watch_table"
for ports in 1 4; do
  read -r _ median p99 cycle cpu < <("$build/bench/watch_latency" "$ports" "$events" "$work/latency$ports")
  printf '| %s | %s | %s | %s | %.2f | %s |\n' "$ports" "$median" "$p99" "$cycle" \
    "$(echo "$p99 $cycle" | awk '{ print $1 / $2 }')" "$cpu" >>"$watch_table"
done

# The watcher at a poll interval the application chooses, on the in-memory
# stand-in: at the machine's own priorities, and at real-time priority where
# the machine allows it, which keeps the machine's other work out of the
# figures, as on a machine that does nothing else.
poll_rounds=${POLL_ROUNDS:-7}
poll_table=$work/poll.md poll_realtime_table=""
bench/poll_interval.sh "$build" "$poll_rounds" >"$poll_table"
if chrt --fifo 1 true 2>/dev/null; then
  poll_realtime_table=$work/poll-realtime.md
  POLL_REALTIME=1 bench/poll_interval.sh "$build" "$poll_rounds" >"$poll_realtime_table"
fi

# Event queues against handlers, by turns; REFERENCE_POLL_INTERVAL may name
# bench/poll_interval built from an older commit, to compare the handlers' CPU.
queue_table=$work/queue.md queue_prefix=()
chrt --fifo 1 true 2>/dev/null && queue_prefix=(env POLL_REALTIME=1)
"${queue_prefix[@]}" bench/queue.sh "$build" "${REFERENCE_POLL_INTERVAL:-}" "${QUEUE_ROUNDS:-5}" >"$queue_table"

# pinwatch: event to line under the simulator, against the library's cycle
# with one input; CPU while idle on the in-memory stand-in, paired with a bare
# loop doing the same reads.
read -r pw_median pw_p99 < <("$build/bench/pinwatch_latency" "$build/pinwatch/pinwatch" \
  "$build/stage/lib/lineio/libiosim.so" "$events" "$work/pinwatch-latency")
cycle1=$(awk -F'|' '$2 ~ / 1 / { gsub(/ /, "", $5); print $5 }' "$watch_table")
cpu_seconds() { local TIMEFORMAT='%U %S'; { time LD_PRELOAD="$build/bench/libmemdev.so" "$@" >/dev/null; } 2>&1 | awk '{ print $1 + $2 }'; }
idle_ms=${IDLE_MS:-3000}
ratios=() pw_cpu=0 ref_cpu=0
for _ in 1 2 3 4 5; do
  a=$(cpu_seconds "$build/pinwatch/pinwatch" -i "$idle_ms" 1)
  b=$(cpu_seconds "$build/bench/ref_poll_loop" "$idle_ms")
  ratios+=("$(echo "$a $b" | awk '{ printf "%.3f", $1 / $2 }')")
  pw_cpu=$a ref_cpu=$b
done
cpu_ratio=$(printf '%s\n' "${ratios[@]}" | sort -n | sed -n 3p)
pinwatch_table=$work/pinwatch.md
{
  echo "| Event to line median µs | p99 µs | Poll cycle µs (1 input) | p99 / cycle | Idle CPU s, pinwatch | Idle CPU s, bare loop | Idle CPU ratio (median of 5 pairs) |"
  echo "|---|---|---|---|---|---|---|"
  printf '| %s | %s | %s | %.2f | %s | %s | %s |\n' "$pw_median" "$pw_p99" "$cycle1" \
    "$(echo "$pw_p99 $cycle1" | awk '{ print $1 / $2 }')" "$pw_cpu" "$ref_cpu" "$cpu_ratio"
} >"$pinwatch_table"

# Python: a read against the same read from C, by turns on the in-memory
# stand-in; the callback latency under the simulator, against the library's
# cycle with one input.
python=/usr/bin/python3
pyenv=(PYTHONPATH="$build/bindings/python" LD_PRELOAD="$build/bench/libmemdev.so")
reads=${READS:-200000}
py_ratios=() c_read=0 py_read=0
for _ in 1 2 3 4 5 6 7; do
  c_read=$(LD_PRELOAD="$build/bench/libmemdev.so" "$build/bench/read_loop" "$reads")
  py_read=$(env "${pyenv[@]}" "$python" bench/py_read.py "$reads")
  py_ratios+=("$(echo "$py_read $c_read" | awk '{ printf "%.3f", $1 / $2 }')")
done
py_ratio=$(printf '%s\n' "${py_ratios[@]}" | sort -n | sed -n 4p)
read -r py_median py_p99 < <(env PYTHONPATH="$build/bindings/python" \
  LD_PRELOAD="$build/stage/lib/lineio/libiosim.so" "$python" bench/py_latency.py "$events" "$work/py-latency")
python_table=$work/python.md
{
  echo "| Read from C ns | Read from Python ns | Python / C (median of 7 pairs) | Callback latency median µs | p99 µs | p99 / cycle (1 input) |"
  echo "|---|---|---|---|---|---|"
  printf '| %s | %s | %s | %s | %s | %.2f |\n' "$c_read" "$py_read" "$py_ratio" "$py_median" "$py_p99" \
    "$(echo "$py_p99 $cycle1" | awk '{ print $1 / $2 }')"
} >"$python_table"

# The C++ API: read_input against the C call, in instructions under
# callgrind, by turns, on the in-memory stand-in.
cxx_table=$work/cxx.md
if [ -x "$build/bench/cxx_read" ]; then
  read -r cxx_c cxx_cxx cxx_ratio < <(bench/cxx_read.sh "$build" 9 2000)
  {
    echo "| C call, instructions a read | C++ API, instructions a read | C++ / C (median of 9 rounds) |"
    echo "|---|---|---|"
    printf '| %s | %s | %s |\n' "$cxx_c" "$cxx_cxx" "$cxx_ratio"
  } >"$cxx_table"
fi

# Modbus TCP: lineio-modbusd against two minimal libmodbus servers and a
# pymodbus server, with 1 and 16 clients, on the in-memory stand-in.
load_ms=${LOAD_MS:-3000}
modbus_table=$work/modbus.md
LOAD_MS=$load_ms bench/modbus.sh "$build" 3 >"$modbus_table"

# The RTU gateway: through lineio-modbusd to a device on the simulated
# port's other end, against a plain libmodbus RTU master, at two rates.
gateway_table=$work/gateway.md
LOAD_MS=$load_ms bench/gateway.sh "$build" 3 >"$gateway_table"

# The MQTT bridge: input change to state message at a subscriber under the
# simulator, through a broker of the benchmark's own; and what one broker
# serves to 50 connections speaking as bridges at a fleet's rates.
mqtt_table=$work/mqtt.md
if [ -x "$build/bench/mqtt_latency" ]; then
  read -r mq_median mq_p99 < <("$build/bench/mqtt_latency" "$build/mqtt/lineio-mqtt" \
    "$build/stage/lib/lineio/libiosim.so" "$events" "$work/mqtt-latency" 2>/dev/null)
  {
    echo "| Change to message median µs | p99 µs | Watcher alone (1 input) median µs | p99 µs |"
    echo "|---|---|---|---|"
    printf '| %s | %s | %s | %s |\n' "$mq_median" "$mq_p99" \
      "$(awk -F'|' '$2 ~ / 1 / { gsub(/ /, "", $3); print $3 }' "$watch_table")" \
      "$(awk -F'|' '$2 ~ / 1 / { gsub(/ /, "", $4); print $4 }' "$watch_table")"
    echo
    echo "| Bridges | Input changes/s | Messages/s sent | Delivered/s to one subscriber | Event latency median µs | p99 µs | Broker CPU % | Connect storm ms |"
    echo "|---|---|---|---|---|---|---|---|"
    for rate in 67 1000 5000; do
      read -r storm sent delivered median p99 cpu < <("$build/bench/mqtt_fleet" 50 "$rate" 10 2>/dev/null)
      printf '| 50 | %s | %s | %s | %s | %s | %s | %s |\n' "$rate" "$sent" "$delivered" "$median" "$p99" "$cpu" "$storm"
    done
  } >"$mqtt_table"
fi

# The servers' configuration file: a start reading it against the same
# settings given as options, by turns.
config_table=$work/config.md
bench/config_start.sh "$build" "$runs" >"$config_table"

for ports in 1 4; do sort -n "$work/latency$ports" | awk '{ print $1, NR / n }' n="$(wc -l <"$work/latency$ports")" >"$work/cdf$ports"; done
gnuplot <<PLOT
set terminal pngcairo size 900,500
set output "docs/performance-latency.png"
set title "Input watcher: latency from a simulated input change to the handler call"
set xlabel "latency (µs)"
set ylabel "fraction of events"
set logscale x
set grid
set key bottom right
plot "$work/cdf1" with lines lw 2 title "1 watched input", "$work/cdf4" with lines lw 2 title "4 watched inputs"
PLOT

machine="$(lscpu | awk -F: '/Model name/ { gsub(/^ +/, "", $2); print $2; exit }'), $(nproc) cores, Linux $(uname -r), $(gcc --version | head -1)"
{
  echo "# Performance"
  echo
  echo "Measured by \`bench/run.sh\` on $(date -u +%Y-%m-%d) on: $machine."
  echo "Every run is under the device simulator (preloaded, state in $base, log off), which"
  echo "adds the same cost to a tool and its reference. Medians: hyperfine, $runs runs of each command."
  echo "Paired ratio: the median over $runs rounds of tool time / reference time, the two run by turns"
  echo "in each round (\`bench/paired\`), so that drift in the machine's speed cancels out."
  echo
  echo "## Each tool against the least a program can do"
  echo
  cat "$table"
  echo
  if [ -n "$extra_calls" ]; then echo "System calls beyond the reference's:"; echo; echo "$extra_calls"; else echo "No tool makes a system call beyond its reference's."; fi
  echo
  echo "## Input watcher"
  echo
  echo "$events events per row, an input changed at random moments while 1 or 4 inputs are watched."
  echo
  cat "$watch_table"
  echo
  echo "![latency distribution](performance-latency.png)"
  echo
  echo "## Poll interval"
  echo
  echo "The watcher at the default interval and at 1 ms and 10 ms (\`dio_set_poll_interval\`), on the"
  echo "in-memory stand-in for the driver, linked into the benchmark, which changes input 1 itself"
  echo "(\`bench/poll_interval.sh\`). CPU: user and system time of the process, whose other thread"
  echo "sleeps, over a fixed wall time; a cycle is one read of each watched input. Latency: from a"
  echo "change made on the stand-in, at a random moment, to the handler's call."
  echo
  cat "$poll_table"
  if [ -n "$poll_realtime_table" ]; then
    echo
    echo "The same at real-time priority (\`chrt --fifo 1\`), ahead of the machine's other work:"
    echo
    cat "$poll_realtime_table"
  fi
  echo
  echo "## Event queues"
  echo
  echo "Event queues against handlers on the in-memory stand-in (\`bench/queue.sh\`, by turns in each"
  echo "round$([ ${#queue_prefix[@]} -gt 0 ] && echo ", at real-time priority")): latency from a change, made at a random moment, to"
  echo "the program having it (the handler's call; the return of \`dio_queue_read\` in the program's"
  echo "own thread), four inputs watched; CPU of four inputs at 1 ms watched by one queue and by"
  echo "four handlers (and by the handlers of \`REFERENCE_POLL_INTERVAL\` when given)."
  echo
  cat "$queue_table"
  echo
  echo "## pinwatch"
  echo
  echo "Event to line: $events changes of one input under the simulator, each timed from the change"
  echo "to its line read from pinwatch's standard output (\`bench/pinwatch_latency\`). Idle CPU: user"
  echo "and system time of \`pinwatch -i $idle_ms 1\` against \`bench/ref_poll_loop $idle_ms\`, both on the"
  echo "in-memory stand-in for the driver (\`bench/memdev.c\`), run by turns."
  echo
  cat "$pinwatch_table"
  echo
  echo "## Python module"
  echo
  echo "Reads: $reads calls of \`lineio.read_input(0)\` (\`bench/py_read.py\`) against as many of"
  echo "\`dio_read_input(0, &level)\` from C (\`bench/read_loop.c\`), by turns, on the in-memory stand-in."
  echo "Callbacks: $events changes of one input under the simulator, each timed from the change to the"
  echo "callback (\`bench/py_latency.py\`)."
  echo
  cat "$python_table"
  echo
  if [ -f "$cxx_table" ]; then
    echo "## C++ API"
    echo
    echo "\`lineio::read_input(0)\` against \`dio_read_input(0, &level)\` with its result checked, 2000 reads"
    echo "a turn, the two by turns in each of 9 rounds, instructions counted by callgrind on the"
    echo "in-memory stand-in linked in (\`bench/cxx_read.sh\`). The C++ call adds one check: that the"
    echo "level is 0 or 1."
    echo
    cat "$cxx_table"
    echo
  fi
  echo "## Modbus TCP server"
  echo
  echo "Each server on the in-memory stand-in, loaded by \`bench/modbus_load\` (C, one thread a client,"
  echo "\"read discrete inputs 0..3\" back to back, every answer checked) for $load_ms ms a round;"
  echo "the servers take turns, three rounds each (\`bench/modbus.sh\`). The references make the same"
  echo "device calls, point by point: \`bench/ref_modbus_server.c\` (one select loop, as libmodbus's"
  echo "examples serve many clients) and \`bench/ref_modbus_threads.c\` (a thread per client)."
  echo
  cat "$modbus_table"
  echo
  echo "### Gateway to Modbus RTU devices"
  echo
  echo "Through lineio-modbusd with \`--rtu /dev/ttyQ1\` under the simulator (8N1, the port's"
  echo "pseudo-terminal), to a device on its other end (\`bench/rtu_device\`), loaded by"
  echo "\`bench/modbus_load\`; against a plain libmodbus RTU master reading the same device directly"
  echo "over a pseudo-terminal (\`bench/rtu_master_load\`), the floor; by turns, three rounds"
  echo "(\`bench/gateway.sh\`). Silences: 1000 gaps between a reply and the next request, one client"
  echo "one request at a time, as the device stamps them (at real-time priority), replying after 0, 5"
  echo "and 20 ms. Turns: a client asking one request at a time among connections that each keep 4"
  echo "outstanding, its median wait in transactions on the bus. Throughput: 1 and 16 clients back to"
  echo "back for $load_ms ms a run. A pseudo-terminal has no bit time, so what a real line allows is"
  echo "computed: the request's 8 and the reply's 6 characters of 10 bits and the two silences. The"
  echo "gateway's own time is its 1-client median less the direct master's and less the silence it"
  echo "keeps; the bus is busy for the silence and the direct master's round trip of each transaction;"
  echo "the last three columns count the request's 8 characters before the silence instead, as the bus"
  echo "does on a pseudo-terminal."
  echo
  cat "$gateway_table"
  if [ -f "$mqtt_table" ]; then
    echo
    echo "## MQTT bridge"
    echo
    echo "Change to message: $events changes of input 1 under the simulator, each timed from the change"
    echo "to its state message at a subscriber of a mosquitto broker on loopback (\`bench/mqtt_latency\`);"
    echo "the watcher's own latency from the table above beside it. Fleet: 50 connections that say on the"
    echo "wire what lineio-mqtt says (17 retained messages on connecting, a retained state and an event per"
    echo "change) and one subscriber to everything, for 10 s at each rate (\`bench/mqtt_fleet\`)."
    echo
    cat "$mqtt_table"
  fi
  echo
  echo "## Configuration file"
  echo
  echo "Each server with \`--check-config\`, which reads the settings as a start does and stops before"
  echo "the device and the network: from the file as the package installs it, with every key then set"
  echo "(\`--config FILE\`), against the same settings as options alone; $runs rounds, the two by turns"
  echo "in each (\`bench/config_start.sh\`, \`bench/paired\`). The budget for the file is 5 ms at the"
  echo "median of the paired differences."
  echo
  cat "$config_table"
  [ -f docs/performance-notes.md ] && { echo; cat docs/performance-notes.md; }
} >docs/performance.md
cat "$table" "$watch_table" "$poll_table" ${poll_realtime_table:+"$poll_realtime_table"} "$pinwatch_table" "$python_table" "$modbus_table" "$gateway_table" "$config_table"
[ -f "$cxx_table" ] && cat "$cxx_table"
[ -f "$mqtt_table" ] && cat "$mqtt_table"
[ -n "$extra_calls" ] && printf 'System calls beyond the reference:\n%s' "$extra_calls"
echo "written: docs/performance.md, docs/performance-latency.png"
