#!/usr/bin/env bash
# The Python module on the library's event queues (bench/py_queue.py), under
# the simulator, by turns with a C reader of the same queue
# (bench/queue_read_latency): prints the Markdown tables of
# docs/performance.md's Python section.
#
# Usage: bench/py_queue.sh [BUILD] [ROUNDS]
# With POLL_REALTIME=1 every run is at real-time priority (chrt), ahead of
# the other work of a shared machine.
# PYTHONS lists the interpreters and the build tree of the module for each,
# as PYTHON=BUILD pairs; by default Debian's python3 with BUILD, and a 3.13
# module in build/py313 when there is one (cmake -B build/py313
# -DLINEIO_PYTHON=/path/to/python3.13, target lineio_python).
set -euo pipefail
build=${1:-build/default}
rounds=${2:-3}
preload=$build/stage/lib/lineio/libiosim.so
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

if [ -z "${PYTHONS:-}" ]; then
  PYTHONS="/usr/bin/python3=$build"
  py313=$(sed -n 's/^LINEIO_PYTHON:FILEPATH=//p' build/py313/CMakeCache.txt 2>/dev/null || true)
  [ -n "$py313" ] && PYTHONS+=" $py313=build/py313"
fi

prefix=()
[ "${POLL_REALTIME:-0}" = 1 ] && prefix=(chrt --fifo 1)

version() { "$1" -c 'import sys; print("%d.%d" % sys.version_info[:2])'; }
run_py() { # PYTHON BUILD ARGS...
  local python=$1 tree=$2
  shift 2
  PYTHONPATH=$tree/bindings/python LD_PRELOAD=$preload "${prefix[@]}" "$python" bench/py_queue.py "$@"
}
load() { cut -d' ' -f1 /proc/loadavg; }

echo "Load average (1 min) at the start: $(load), on $(nproc) cores."
echo
echo "| Python | Poll interval | Changes made | Seen by the poll thread | Watcher got | Callback got | Lost to a full queue |"
echo "|---|---|---|---|---|---|---|"
for ((round = 1; round <= rounds; round++)); do
  for pair in $PYTHONS; do
    python=${pair%%=*} tree=${pair#*=}
    for interval in 100 1000; do
      read -r made seen watcher callback lost < <(run_py "$python" "$tree" delivered 400 4 "$interval")
      echo "| $(version "$python") | $interval µs | $made | $seen | $watcher | $callback | $lost |"
    done
  done
done
echo
echo "Load average (1 min) after: $(load)."
echo
echo "| Poll interval | Reader | Changes | Latency median µs | p99 µs |"
echo "|---|---|---|---|---|"
for interval in 100 1000 10000; do
  events=$((interval == 10000 ? 200 : interval == 1000 ? 500 : 1000))
  read -r median p99 < <(LD_PRELOAD=$preload "${prefix[@]}" "$build/bench/queue_read_latency" \
    "$interval" "$events" "$work/c-$interval")
  echo "| $interval µs | C, dio_queue_read | $events | $median | $p99 |"
  for pair in $PYTHONS; do
    python=${pair%%=*} tree=${pair#*=}
    read -r median p99 < <(run_py "$python" "$tree" latency "$interval" "$events" "$work/py-$interval")
    echo "| $interval µs | Python $(version "$python"), Watcher.read | $events | $median | $p99 |"
  done
done
echo
echo "Load average (1 min) at the end: $(load)."
