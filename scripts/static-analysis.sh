#!/usr/bin/env bash
# clang-tidy (configuration in .clang-tidy) and cppcheck over the project's
# shipped code as a configured build's compilation database lists it, so new
# directories are analysed without being named here, and cppcheck over the
# tests; any finding fails.
# clang-tidy runs once a file, one a core, and skips a file unchanged since
# a clean run, in this clone or another (scripts/compile_db.py). Pass the
# build directory of a configured build (default build/default).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/default}
[ -f "$build/compile_commands.json" ] || { echo "no $build/compile_commands.json: configure first" >&2; exit 2; }

mapfile -t shipped < <(scripts/compile_db.py "$build" list)
# All test code, the fuzz targets included, which only the fuzzing build compiles.
mapfile -t tests < <(git ls-files 'tests/*.cpp')
# Each directory holding shipped code is on the include path, as it is for the programs.
includes=()
for dir in $(printf '%s\n' "${shipped[@]}" | xargs -n1 dirname | sort -u); do includes+=(-I "$dir"); done

scripts/compile_db.py "$build" tidy

echo "cppcheck: $((${#shipped[@]} + ${#tests[@]})) files"
cppcheck --enable=warning,style,performance,portability --inline-suppr --error-exitcode=1 \
  --suppress=missingIncludeSystem --std=c++20 -q --library=posix \
  "${includes[@]}" "${shipped[@]}"
cppcheck --enable=warning,performance,portability --inline-suppr --error-exitcode=1 \
  --suppress=missingIncludeSystem --std=c++20 -q --library=posix --library=googletest \
  "${includes[@]}" -I tests/support -I . "${tests[@]}"
echo "static analysis clean"
