#!/usr/bin/env bash
# Runs one fuzz target for a bounded time from its seed corpus; new inputs go
# to a scratch directory, never into the checked-in seeds.
# Usage: run_fuzz.sh FUZZER SEED_DIR SECONDS
set -uo pipefail
fuzzer=$1 seeds=$2 seconds=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$fuzzer" -max_total_time="$seconds" -close_fd_mask=3 -print_final_stats=1 \
  -artifact_prefix="$work/" "$work" "$seeds" >"$work/output" 2>&1
status=$?
if [ "$status" -ne 0 ]; then
  cat "$work/output"
  for crash in "$work"/crash-* "$work"/leak-* "$work"/timeout-*; do
    [ -f "$crash" ] && { echo "input $crash:"; od -c "$crash" | head -20; }
  done
  exit "$status"
fi
grep -E '^(Done|stat::number_of_executed_units|stat::peak_rss_mb)' "$work/output"
