#!/usr/bin/env bash
# The install route needs no test tools: the release preset configures,
# builds and installs with every find_* search kept away from the system, so
# GoogleTest, mandoc and clang-format cannot be found. The same search with
# tests on must fail, which proves they were hidden.
# Usage: no_test_tools_test.sh SOURCE_DIR
set -euo pipefail
src=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

fail() { echo "FAIL: $*" >&2; exit 1; }

hidden=(-DCMAKE_FIND_USE_SYSTEM_ENVIRONMENT_PATH=OFF -DCMAKE_FIND_USE_CMAKE_SYSTEM_PATH=OFF
  -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF -DCMAKE_FIND_USE_SYSTEM_PACKAGE_REGISTRY=OFF
  -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DCMAKE_MAKE_PROGRAM="$(command -v make)")
export CC=/usr/bin/cc CXX=/usr/bin/c++

if cmake -S "$src" -B "$work/with-tests" -DBUILD_TESTING=ON "${hidden[@]}" >"$work/log" 2>&1; then
  fail "configured with tests on although the test tools were hidden"
fi

cd "$src"
cmake --preset release -B "$work/build" "${hidden[@]}" >"$work/log" 2>&1 ||
  fail "release configure: $(cat "$work/log")"
cmake --build "$work/build" -j2 >"$work/log" 2>&1 ||
  fail "release build: $(tail -20 "$work/log")"
cmake --install "$work/build" --prefix "$work/prefix" >"$work/log" 2>&1 ||
  fail "install: $(cat "$work/log")"
for file in bin/pinstate bin/wiremode include/dio.h share/man/man1/pinstate.1; do
  [ -e "$work/prefix/$file" ] || fail "$file not installed"
done
echo "installed without test tools"
