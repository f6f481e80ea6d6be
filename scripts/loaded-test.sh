#!/usr/bin/env bash
# The test suite on a machine that is busy, as CI machines and shared build
# hosts are: a test that fails here now and then fails there now and then.
# Builds the plain, AddressSanitizer and ThreadSanitizer presets, then runs
# the plain suite ROUNDS times (in random order), each sanitizer suite once,
# and all of them once in one pool as the test command does, with one busy
# loop per core running beside the tests. Every round
# runs even after a failure; the script ends by listing the tests that
# failed, with status 1 if any did. Run it before submitting a change to
# tests or threads; it takes several times as long as scripts/test.sh, which
# it does not replace.
# Usage: scripts/loaded-test.sh [ROUNDS]   (default 3)
set -euo pipefail
cd "$(dirname "$0")/.."
rounds=${1:-3}
[[ $rounds =~ ^[1-9][0-9]*$ ]] || { echo "usage: $0 [ROUNDS]" >&2; exit 2; }
scripts/install-deps.sh test

step() { printf '\n=== %s\n' "$*"; }

busy=()
stop_load() {
  if ((${#busy[@]})); then
    kill "${busy[@]}" 2>/dev/null || true
    wait "${busy[@]}" 2>/dev/null || true
  fi
  busy=()
}
start_load() {
  for _ in $(seq "$(nproc)"); do
    (while :; do :; done) &
    busy+=($!)
  done
}
trap stop_load EXIT

# The builds run without the load: it is the tests that must stand it.
for preset in default asan tsan; do
  step "building $preset"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset"
done

failed=()
# One preset's tests under load, in random order; failures are noted, not fatal.
loaded_ctest() {
  local label=$1 preset=$2
  step "$label, with $(nproc) busy loops beside it"
  start_load
  rm -f "build/$preset/Testing/Temporary/LastTestsFailed.log"
  ctest --preset "$preset" --schedule-random || note_failed "$label" "build/$preset" $?
  stop_load
}
# note_failed LABEL BUILD_DIR STATUS: the tests that failed, as ctest listed them.
note_failed() {
  local list=$2/Testing/Temporary/LastTestsFailed.log
  if [ -f "$list" ]; then
    failed+=("$1: $(tr '\n' ' ' <"$list")")
  else
    failed+=("$1: status $3, no test listed")
  fi
}

for round in $(seq "$rounds"); do
  loaded_ctest "plain round $round of $rounds" default
done
loaded_ctest "AddressSanitizer and UndefinedBehaviorSanitizer" asan
loaded_ctest "ThreadSanitizer" tsan

step "every build's tests in one pool, as the test command runs them, with $(nproc) busy loops beside it"
start_load
rm -f build/all/Testing/Temporary/LastTestsFailed.log
scripts/test-pool.sh --schedule-random || note_failed "one pool" build/all $?
stop_load

step "summary"
if ((${#failed[@]})); then
  printf 'failed: %s\n' "${failed[@]}"
  exit 1
fi
echo "every run passed"
