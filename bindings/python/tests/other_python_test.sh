#!/usr/bin/env bash
# Builds the Python module for another Python than the one the build is for
# (by default the 3.13 this machine may have with its headers, first on PATH
# or under pyenv), then imports it there under the simulator, reads an input,
# takes events with read() and `async for`, and runs gc_stress.py (Watchers
# freed by the garbage collector mid-delivery). Exits 77, skipped, where
# there is no such Python.
# Usage: other_python_test.sh SOURCE_DIR SIMULATOR_LIBRARY [VERSION]
# LINEIO_OTHER_PYTHON names the interpreter instead of looking for it.
set -euo pipefail
src=$1 preload=$2 version=${3:-3.13}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

fail() { echo "FAIL: $*" >&2; exit 1; }

# An interpreter of that version whose headers are installed.
find_python() {
  local candidate include
  for candidate in "${LINEIO_OTHER_PYTHON:-}" "$(command -v "python$version" || true)" \
    "${PYENV_ROOT:-$HOME/.pyenv}"/versions/"$version"*/bin/"python$version"; do
    { [ -n "$candidate" ] && [ -x "$candidate" ]; } || continue
    include=$("$candidate" -c 'import sysconfig; print(sysconfig.get_paths()["include"])' \
      2>/dev/null) || continue
    [ -f "$include/Python.h" ] || continue
    echo "$candidate"
    return 0
  done
  return 1
}

if ! python=$(find_python); then
  echo "skipped: no Python $version with its headers (python$version on PATH or under pyenv)"
  exit 77
fi
query() { "$python" -c "import sysconfig; print(sysconfig.$1)"; }
include=$(query 'get_paths()["include"]')
suffix=$(query 'get_config_var("EXT_SUFFIX")')
echo "building for $python ($("$python" -c 'import sys; print(sys.version.split()[0])'))"

mkdir -p "$work/lineio" "$work/state" "$work/objects"
# Each source on its own, two at a time: the module's are slow to compile;
# through the build's compiler cache where it has one.
compile=("${CXX:-c++}")
if [ -n "${LINEIO_CCACHE_PROGRAM:-}" ] && [ -x "$LINEIO_CCACHE_PROGRAM" ]; then
  compile=("$LINEIO_CCACHE_PROGRAM" "${compile[@]}")
fi
objects=()
for source in "$src"/bindings/python/*.cpp "$src"/dio/*.cpp; do
  object=$work/objects/$(basename "$(dirname "$source")")_$(basename "$source" .cpp).o
  objects+=("$object")
  "${compile[@]}" -std=c++20 -O1 -fPIC -fvisibility=hidden -Wall -Wextra -Wpedantic -Wshadow \
    -Wconversion -Wsign-conversion -Wold-style-cast -Werror -isystem "$include" -I "$src/dio" \
    -c "$source" -o "$object" &
  if [ "$(jobs -r | wc -l)" -ge 2 ]; then wait -n; fi
done
while [ "$(jobs -r | wc -l)" -gt 0 ]; do wait -n; done
for object in "${objects[@]}"; do [ -f "$object" ] || fail "$object did not compile"; done
"${CXX:-c++}" -shared -pthread "${objects[@]}" -o "$work/lineio/_lineio$suffix"
cp "$src"/bindings/python/lineio/*.py "$work/lineio/"

printf '1\n' >"$work/state/dio.in2"
got=$(cd "$work" && IOSIM_DIR=$work/state LD_PRELOAD=$preload PYTHONDONTWRITEBYTECODE=1 \
  "$python" -X dev -c '
import asyncio, os, sys, lineio
state = os.environ["IOSIM_DIR"]
def change(level):
    with open(state + "/x", "w") as out:
        out.write(f"{level}\n")
    os.rename(state + "/x", state + "/dio.in2")
async def next_event(events):
    asyncio.get_running_loop().call_soon(change, 1)
    async for event in events:
        return event
with lineio.Watcher([2]) as events:
    change(0)
    event = events.read(timeout=30)
    later = asyncio.run(asyncio.wait_for(next_event(events), 30))
print(sys.version_info[:2] == tuple(map(int, sys.argv[1].split("."))), lineio.read_inputs(),
      event and (event.port, event.edge), later and (later.port, later.edge))
' "$version" 2>&1) || fail "the module for $python: $got"
[ "$got" = "True (0, 0, 1, 0) (2, 'falling') (2, 'rising')" ] || fail "the module for $python: $got"
stress=$(cd "$work" && IOSIM_DIR=$work/state LD_PRELOAD=$preload PYTHONDONTWRITEBYTECODE=1 \
  PYTHONPATH=$work timeout 170 "$python" "$src/bindings/python/tests/gc_stress.py" 2>&1) ||
  fail "Watchers collected mid-delivery with $python: ${stress:-timed out}"
[ "$stress" = "alive" ] || fail "Watchers collected mid-delivery with $python: $stress"
echo "the module builds and runs with $python"
