#!/usr/bin/env bash
# read_input through the C++ API against the C call, in instructions counted
# by callgrind, the two run by turns (bench/cxx_read.cpp). Prints the C
# call's instructions per read, the C++ call's, and the median of the
# per-round ratios C++ / C.
#   bench/cxx_read.sh BUILD_DIR [ROUNDS] [READS]
set -euo pipefail
build=$1 rounds=${2:-9} reads=${3:-2000}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

valgrind --tool=callgrind --collect-atstart=no --callgrind-out-file="$work/out" \
  "$build/bench/cxx_read" "$rounds" "$reads" >/dev/null 2>"$work/log" ||
  { cat "$work/log" >&2; exit 1; }

# One dump per turn: its trigger names the turn, its totals count it.
for dump in "$work"/out.*; do
  awk '/^desc: Trigger: Client Request: / { name = $5 " " $6 }
       /^totals: / { print name, $2 }' "$dump"
done >"$work/turns"

awk '{ cost[$1, $2] = $3; rounds[$2] = 1 }
     END { for (r in rounds) printf "%.4f\n", cost["cxx", r] / cost["c", r] }' "$work/turns" |
  sort -g >"$work/ratios"
median=$(sed -n "$((($(wc -l <"$work/ratios") + 1) / 2))p" "$work/ratios")
per_read=$(awk -v reads="$reads" '{ total[$1] += $3; turns[$1]++ }
  END { printf "%.1f %.1f", total["c"] / turns["c"] / reads, total["cxx"] / turns["cxx"] / reads }' \
  "$work/turns")
echo "$per_read $median"
