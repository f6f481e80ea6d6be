#!/usr/bin/env bash
# The whole test suite, from a clean clone on a fresh Debian machine:
#   1. the plain build and every test (tools, library, watcher, install, package, man pages, format)
#   2. static analysis: clang-tidy and cppcheck
#   3. the whole suite again under AddressSanitizer and UndefinedBehaviorSanitizer
#   4. the library and watcher tests under ThreadSanitizer
#   5. each fuzz target for a bounded time
# Each step is a CMake preset, so `cmake --workflow --preset NAME` runs one alone.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh test

step() { printf '\n=== %s\n' "$*"; }

step "plain build and tests"
cmake --workflow --preset default

step "static analysis"
scripts/static-analysis.sh build/default

step "AddressSanitizer and UndefinedBehaviorSanitizer"
cmake --workflow --preset asan

step "ThreadSanitizer"
cmake --workflow --preset tsan

step "fuzzing"
cmake --workflow --preset fuzz
