#!/usr/bin/env bash
# clang-tidy (configuration in .clang-tidy) and cppcheck over the project's
# code; any finding fails. Needs a compilation database: pass the build
# directory of a configured build (default build/default).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/default}

shipped=$(git ls-files 'dio/*.cpp' 'pinstate/*.cpp' 'wiremode/*.cpp' 'pinwatch/*.cpp' 'iosim/*.cpp' 'common/*.cpp' 'modbusd/*.cpp' 'mqtt/*.cpp' 'sim/*.cpp' 'examples/*.c')
tests=$(git ls-files 'tests/*.cpp')

echo "clang-tidy: $(echo "$shipped" | wc -l) files"
# shellcheck disable=SC2086 # one word a file
if ! findings=$(clang-tidy -p "$build" --quiet $shipped 2>&1); then
  echo "$findings"
  exit 1
fi

echo "cppcheck: $(echo "$shipped $tests" | wc -w) files"
# shellcheck disable=SC2086
cppcheck --enable=warning,style,performance,portability --inline-suppr --error-exitcode=1 \
  --suppress=missingIncludeSystem --std=c++20 -q --library=posix \
  -I dio -I sim -I pinstate -I wiremode -I pinwatch -I iosim -I modbusd -I mqtt $shipped
# shellcheck disable=SC2086
cppcheck --enable=warning,performance,portability --inline-suppr --error-exitcode=1 \
  --suppress=missingIncludeSystem --std=c++20 -q --library=posix --library=googletest \
  -I dio -I sim -I pinstate -I wiremode -I pinwatch -I iosim -I modbusd -I mqtt -I tests/support -I . $tests
echo "static analysis clean"
