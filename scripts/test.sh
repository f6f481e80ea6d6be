#!/usr/bin/env bash
# The whole test suite, from a clean clone on a fresh Debian machine:
#   - the plain build and every test (tools, library, watcher, install, package, man pages, format)
#   - static analysis: clang-tidy and cppcheck
#   - the whole suite again under AddressSanitizer and UndefinedBehaviorSanitizer
#   - the library and watcher tests under ThreadSanitizer
#   - each fuzz target for a bounded time (built with the AddressSanitizer build)
# The builds are built one after another, then every test runs in one pool
# (scripts/test-pool.sh).
# Each build is a CMake preset, so `cmake --workflow --preset NAME` builds and
# tests one alone. Builds go through ccache where it is installed; a second run in the
# same clone builds nothing and re-analyses only changed files. Ends with
# each step's wall time and the total, after a failure too.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh test

timings=()
started=$EPOCHREALTIME
seconds_since() { awk -v now="$EPOCHREALTIME" -v then="$1" 'BEGIN { printf "%6.1f", now - then }'; }
# read_cpu VAR: the user and system time of this shell's finished children,
# in seconds; on a busy machine it tells more than the wall time. (times
# must run in this shell: a subshell's children are not this shell's.)
times_file=$(mktemp)
read_cpu() {
  times >"$times_file"
  printf -v "$1" '%s' "$(awk 'NR == 2 { for (i = 1; i <= 2; i++) { split($i, t, /[ms]/)
    s += t[1] * 60 + t[2] } } END { printf "%.1f", s }' "$times_file")"
}
running="" running_since=""
summary() {
  local status=$? cpu
  read_cpu cpu
  rm -f "$times_file"
  printf '\n=== wall time of each step (CPU time, user and system, in brackets)\n'
  # The step a signal cut short, with the time it had run.
  [ -z "$running" ] || timings+=("$(seconds_since "$running_since") s  (     - s)  $running, stopped")
  ((${#timings[@]} == 0)) || printf '%s\n' "${timings[@]}"
  printf '%s s  (%6.1f s)  total%s\n' "$(seconds_since "$started")" "$cpu" \
    "$( ((status == 0)) || echo ", FAILED")"
}
trap summary EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# step NAME COMMAND...: runs one step, noting its wall and CPU time.
step() {
  local name=$1 begun=$EPOCHREALTIME before after status=0
  shift
  read_cpu before
  printf '\n=== %s\n' "$name"
  running=$name running_since=$begun
  "$@" || status=$?
  running=""
  read_cpu after
  timings+=("$(seconds_since "$begun") s  ($(awk -v a="$after" -v b="$before" \
    'BEGIN { printf "%6.1f", a - b }') s)  $name$( ((status == 0)) || echo ", FAILED")")
  ((status == 0)) || exit "$status"
}
build() { cmake --preset "$1" >/dev/null && cmake --build --preset "$1"; }

step "plain build" build default
step "static analysis" scripts/static-analysis.sh build/default
step "AddressSanitizer and UndefinedBehaviorSanitizer build, fuzz targets included" build asan
step "ThreadSanitizer build" build tsan
step "tests: plain, AddressSanitizer, ThreadSanitizer, fuzzing" scripts/test-pool.sh
