#!/usr/bin/env bash
# Event queues against handlers, on the in-memory stand-in for the driver
# (bench/poll_interval): the latency from a change to the program having it
# (a handler's call; the return of dio_queue_read in the program's thread)
# at 100 µs, 1 ms and 10 ms, and the CPU of four inputs watched at 1 ms by a
# queue, by handlers, and by the handlers of a reference build (the library
# as it was before the queues), the configurations by turns in each round.
# With POLL_REALTIME=1 every run is at real-time priority (chrt). Prints
# markdown tables:
#   bench/queue.sh BUILD_DIR [REFERENCE_POLL_INTERVAL_BIN] [ROUNDS]
set -euo pipefail
run=("$1/bench/poll_interval")
reference=${2:-}
rounds=${3:-3}
prefix=()
[ "${POLL_REALTIME:-0}" = 1 ] && prefix=(chrt --fifo 1)
wall_ms=${POLL_WALL_MS:-2000}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
intervals=(100 1000 10000)

events_for() { if [ "$1" -ge 10000 ]; then echo 150; else echo 400; fi; }
median() { sort -n | awk '{ v[NR] = $1 } END { print NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
quantile() { sort -n | awk -v q="$1" '{ v[NR] = $1 } END { print v[int(q * (NR - 1)) + 1] }'; }

for _ in $(seq "$rounds"); do
  awk '{ print $1 }' /proc/loadavg >>"$work/load"
  "${prefix[@]}" "${run[@]}" queue-cpu 1000 4 "$wall_ms" >>"$work/cpu.queue"
  "${prefix[@]}" "${run[@]}" cpu 1000 4 "$wall_ms" >>"$work/cpu.handlers"
  [ -n "$reference" ] && "${prefix[@]}" "$reference" cpu 1000 4 "$wall_ms" >>"$work/cpu.reference"
  for interval in "${intervals[@]}"; do
    "${prefix[@]}" "${run[@]}" queue-latency "$interval" 4 "$(events_for "$interval")" >>"$work/latency.queue.$interval"
    "${prefix[@]}" "${run[@]}" latency "$interval" 4 "$(events_for "$interval")" >>"$work/latency.handler.$interval"
  done
done

echo "| Interval | Delivery | Latency median µs | p99 µs | p99 / interval |"
echo "|---|---|---|---|---|"
for interval in "${intervals[@]}"; do
  for kind in queue handler; do
    file=$work/latency.$kind.$interval
    p99=$(quantile 0.99 <"$file")
    printf '| %s µs | C %s | %.0f | %.0f | %.2f |\n' "$interval" "$kind" "$(quantile 0.5 <"$file")" "$p99" \
      "$(awk -v p="$p99" -v i="$interval" 'BEGIN { print p / i }')"
  done
done
echo
wall_s=$(awk -v ms="$wall_ms" 'BEGIN { print ms / 1000 }')
cpu_percent() { awk -v s="$wall_s" '{ print $1 / s * 100 }' "$1" | median; }
us_per_cycle() { awk '{ print $1 / $2 * 1e6 }' "$1" | median; }
ratio() { paste "$1" "$2" | awk '{ print $1 / $3 }' | median; }
echo "| Four inputs at 1 ms | CPU % of a core | CPU µs a cycle | CPU / handlers (median of rounds) | CPU / reference handlers (median of rounds) |"
echo "|---|---|---|---|---|"
for kind in queue handlers reference; do
  file=$work/cpu.$kind
  [ -s "$file" ] || continue
  against_reference="-"
  [ -s "$work/cpu.reference" ] && against_reference=$(printf '%.3f' "$(ratio "$file" "$work/cpu.reference")")
  printf '| %s | %.2f | %.1f | %.3f | %s |\n' "$kind" "$(cpu_percent "$file")" "$(us_per_cycle "$file")" \
    "$(ratio "$file" "$work/cpu.handlers")" "$against_reference"
done
echo
printf 'Rounds: %s; CPU over %s ms of wall time a configuration a round; %s changes a configuration at 100 µs and 1 ms, %s at 10 ms. Load average (1 min) at the rounds'"'"' starts: %s to %s, on %s cores.\n' \
  "$rounds" "$wall_ms" "$(($(events_for 100) * rounds))" "$(($(events_for 10000) * rounds))" \
  "$(sort -n "$work/load" | head -1)" "$(sort -n "$work/load" | tail -1)" "$(nproc)"
