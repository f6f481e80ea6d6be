#!/usr/bin/env bash
# Several pinstate processes at once setting and reading the same simulated
# outputs. The simulator logs each request under the same lock that guards
# the state, so the log is the order the requests took effect in: every read
# must report the last level set before it, nothing may be lost, and every
# process must close every descriptor it opened.
# Usage: stress_test.sh PINSTATE SIMULATOR_LIBRARY
set -euo pipefail
pinstate=$1 preload=$2
state=$(mktemp -d)
trap 'rm -rf "$state"' EXIT
export IOSIM_DIR=$state LD_PRELOAD=$preload
processes=6 rounds=30

worker() {
  local id=$1 round port out
  for round in $(seq "$rounds"); do
    port=$(((id + round) % 2 + 1)) # everyone shares outputs 1 and 2
    "$pinstate" -s $(((id + round) % 2)) -n "$port" || echo "set failed: $?"
    out=$("$pinstate" -g 0 -n "$port") || echo "get failed: $?"
    case "$out" in "DOUT($port):High " | "DOUT($port):Low  ") ;; *) echo "bad line: '$out'" ;; esac
  done
}

for id in $(seq "$processes"); do worker "$id" >"$state/worker$id" & done
wait
unset LD_PRELOAD

fail() { echo "FAIL: $*" >&2; exit 1; }
problems=$(cat "$state"/worker*)
[ -z "$problems" ] || fail "$problems"

runs=$((processes * rounds * 2))
count() { grep -c -- "$1" "$state/log" || true; }
[ "$(count '^exit open=0$')" -eq "$runs" ] || fail "$(count '^exit open=0$') of $runs runs closed everything"
[ "$(count '^exit ')" -eq "$runs" ] || fail "a run left a descriptor open"
[ "$(count '^ioctl /dev/dio 15 .* -> 0$')" -eq $((runs / 2)) ] || fail "sets were lost"
[ "$(count '^ioctl /dev/dio 16 .* -> 0 level=[01]$')" -eq $((runs / 2)) ] || fail "reads were lost"

# Replay the log: each read reports the last level set on its port.
awk '
  / 15 port=/ { split($4, p, "="); split($5, l, "="); last[p[2]] = l[2] }
  / 16 port=/ { split($4, p, "="); split($7, l, "=");
                if (l[2] != last[p[2]] + 0) { print "stale read: " $0; bad = 1 } }
  END { for (port in last) print port, last[port] > "/dev/stderr"; exit bad }
' "$state/log" 2>"$state/final" || fail "reads disagree with the sets before them"
while read -r port level; do
  [ "$(cat "$state/dio.out$port")" = "$level" ] || fail "output $port holds $(cat "$state/dio.out$port"), last set $level"
done <"$state/final"
echo "stress test passed: $runs runs"
