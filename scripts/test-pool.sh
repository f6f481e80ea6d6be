#!/usr/bin/env bash
# Every build's tests in one pool, longest first (as ctest last timed them):
# most of them wait on processes, timers and sockets rather than a core, so
# more run at once than there are cores, and the waits of one build's tests
# overlap the work of another's. The builds must be built (scripts/test.sh
# builds them); the sanitizer builds' tests are named "asan/..." and
# "tsan/...". LINEIO_TEST_JOBS sets how many run at once (8); further
# arguments go to ctest.
# Usage: scripts/test-pool.sh [CTEST_ARGUMENTS...]
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${LINEIO_TEST_JOBS:-8}
[[ $jobs =~ ^[1-9][0-9]{0,2}$ ]] || { echo "LINEIO_TEST_JOBS '$jobs': must be 1 to 999" >&2; exit 2; }
for build in default asan tsan; do
  [ -f "build/$build/CTestTestfile.cmake" ] || { echo "build/$build is not built" >&2; exit 2; }
done
# The tests that build the project again compile through ccache as well,
# with paths hashed relative to this clone, as the builds do.
if command -v ccache >/dev/null; then
  export CMAKE_C_COMPILER_LAUNCHER=ccache CMAKE_CXX_COMPILER_LAUNCHER=ccache CCACHE_BASEDIR=$PWD
fi
mkdir -p build/all
printf 'subdirs("../default" "../asan" "../tsan")\n' >build/all/CTestTestfile.cmake
exec ctest --test-dir build/all --output-on-failure --no-tests=error -j "$jobs" "$@"
