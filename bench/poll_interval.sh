#!/usr/bin/env bash
# The input watcher at poll intervals of 100 µs (the default), 1 ms and 10 ms,
# with one watched input and with four, on the in-memory stand-in for the
# driver (bench/poll_interval). The configurations take turns within each
# round, so the load of a shared machine falls on all of them alike. With
# POLL_REALTIME=1 every run is at real-time priority (chrt), ahead of the
# machine's other work, as if the machine were otherwise idle. Prints
# markdown tables. Run by bench/run.sh; alone, after a build:
#   bench/poll_interval.sh BUILD_DIR [ROUNDS]
set -euo pipefail
run=("$1/bench/poll_interval")
[ "${POLL_REALTIME:-0}" = 1 ] && run=(chrt --fifo 1 "${run[@]}")
rounds=${2:-7}
wall_ms=${POLL_WALL_MS:-2000}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
intervals=(100 1000 10000)

# Changes per round: enough for a p99 over all rounds, about 6 s a round at 10 ms.
events_for() { if [ "$1" -ge 10000 ]; then echo 200; else echo 600; fi; }

median() { sort -n | awk '{ v[NR] = $1 } END { print NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
# The q-quantile of a column of numbers, taken as bench/latency.h takes it.
quantile() { sort -n | awk -v q="$1" '{ v[NR] = $1 } END { print v[int(q * (NR - 1)) + 1] }'; }

for _ in $(seq "$rounds"); do
  for interval in "${intervals[@]}"; do
    for ports in 1 4; do
      "${run[@]}" cpu "$interval" "$ports" "$wall_ms" >>"$work/cpu.$interval.$ports"
    done
    "${run[@]}" bare "$interval" 4 "$wall_ms" >>"$work/bare.$interval"
  done
  for interval in "${intervals[@]}"; do
    for ports in 1 4; do
      awk '{ print $1 }' /proc/loadavg >>"$work/load"
      "${run[@]}" latency "$interval" "$ports" "$(events_for "$interval")" >>"$work/latency.$interval.$ports"
    done
  done
done

wall_s=$(awk -v ms="$wall_ms" 'BEGIN { print ms / 1000 }')
# Columns of a cpu file: CPU seconds, cycles; one line a round.
cpu_percent() { awk -v s="$wall_s" '{ print $1 / s * 100 }' "$1" | median; }
cycles_per_s() { awk -v s="$wall_s" '{ print $2 / s }' "$1" | median; }
us_per_cycle() { awk '{ print $1 / $2 * 1e6 }' "$1" | median; }
# Round by round, this configuration's CPU over the default's.
paired_ratio() { paste "$1" "$2" | awk '{ print $1 / $3 }' | median; }

echo "| Watched inputs | Interval | CPU % of a core | Cycles a second | CPU µs a cycle | CPU / CPU at 100 µs (median of rounds) | Latency median µs | Latency p99 µs | p99 / interval | p99 / cycle |"
echo "|---|---|---|---|---|---|---|---|---|---|"
for ports in 1 4; do
  for interval in "${intervals[@]}"; do
    cpu=$work/cpu.$interval.$ports
    latency=$work/latency.$interval.$ports
    p99=$(quantile 0.99 <"$latency")
    rate=$(cycles_per_s "$cpu")
    printf '| %s | %s µs | %.2f | %.0f | %.1f | %.3f | %.0f | %.0f | %.2f | %.2f |\n' "$ports" "$interval" \
      "$(cpu_percent "$cpu")" "$rate" "$(us_per_cycle "$cpu")" \
      "$(paired_ratio "$cpu" "$work/cpu.100.$ports")" "$(quantile 0.5 <"$latency")" "$p99" \
      "$(awk -v p="$p99" -v i="$interval" 'BEGIN { print p / i }')" \
      "$(awk -v p="$p99" -v r="$rate" 'BEGIN { print p * r / 1e6 }')"
  done
done
echo
printf 'Four inputs, CPU at 1 ms / CPU at 100 µs, round by round: %s.\n' \
  "$(paste "$work/cpu.1000.4" "$work/cpu.100.4" | awk '{ printf "%s%.3f", sep, $1 / $3; sep = " " }')"
echo
echo "CPU µs a cycle with four inputs, the library against a bare loop doing the same reads and sleeping the interval after them:"
echo
echo "| Interval | Library | Bare loop | Library / bare (median of rounds) |"
echo "|---|---|---|---|"
for interval in "${intervals[@]}"; do
  printf '| %s µs | %.1f | %.1f | %.2f |\n' "$interval" "$(us_per_cycle "$work/cpu.$interval.4")" \
    "$(us_per_cycle "$work/bare.$interval")" \
    "$(paste "$work/cpu.$interval.4" "$work/bare.$interval" | awk '{ print ($1 / $2) / ($3 / $4) }' | median)"
done
echo
printf 'Rounds: %s; CPU over %s ms of wall time a configuration a round; %s changes a configuration at 100 µs and 1 ms, %s at 10 ms. Load average (1 min) during the latency runs: %s to %s, median %s, on %s cores.\n' \
  "$rounds" "$wall_ms" "$(($(events_for 100) * rounds))" "$(($(events_for 10000) * rounds))" \
  "$(sort -n "$work/load" | head -1)" "$(sort -n "$work/load" | tail -1)" "$(median <"$work/load")" "$(nproc)"
