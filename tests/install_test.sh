#!/usr/bin/env bash
# Installs into a temporary prefix, builds the example application against it
# with CMake's find_package and with pkg-config, and runs both, and the
# installed tools, under the device simulator.
# Usage: install_test.sh SOURCE_DIR BUILD_DIR SIMULATOR_LIBRARY
set -euo pipefail
src=$1 build=$2 preload=$3
work=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null || true; rm -rf "$work"' EXIT
prefix=$work/prefix

fail() { echo "FAIL: $*" >&2; exit 1; }

# Waits up to ten seconds for a line in a file.
await() {
  for _ in $(seq 200); do
    grep -q "$2" "$1" && return 0
    sleep 0.05
  done
  fail "no '$2' in $1: $(cat "$1")"
}

cmake --install "$build" --prefix "$prefix" >/dev/null

cmake -S "$src/examples" -B "$work/with-cmake" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/with-cmake" >/dev/null

pc_dir=$(dirname "$(find "$prefix" -name lineio.pc)")
# shellcheck disable=SC2046 # the flags are meant to split
cc -o "$work/with-pkg-config" "$src/examples/watch_input.c" \
  $(PKG_CONFIG_PATH=$pc_dir pkg-config --cflags --libs lineio)

# The C++ example through the C++ API's own pkg-config file.
# shellcheck disable=SC2046 # the flags are meant to split
c++ -std=c++20 -Wall -Wextra -Wpedantic -Werror -o "$work/cxx-with-pkg-config" \
  "$src/examples/button_output.cpp" $(PKG_CONFIG_PATH=$pc_dir pkg-config --cflags --libs lineio-cxx)
[ -f "$prefix/include/lineio/dio.hpp" ] || fail "<lineio/dio.hpp> not installed"
# The header in a user's own build: C++17 and C++20, the common warnings as errors.
printf '#include <lineio/dio.hpp>\nint main() { return lineio::read_input(0) ? 0 : 1; }\n' >"$work/user.cpp"
for std in c++17 c++20; do
  # shellcheck disable=SC2046 # the flags are meant to split
  c++ -std=$std -Wall -Wextra -Wpedantic -Werror -o "$work/user-$std" "$work/user.cpp" \
    $(PKG_CONFIG_PATH=$pc_dir pkg-config --cflags --libs lineio-cxx) || fail "the header in $std"
done

for program in "$work/with-cmake/watch_input" "$work/with-pkg-config"; do
  state=$(mktemp -d -p "$work")
  IOSIM_DIR=$state LD_PRELOAD=$preload "$program" 0 2 0 >"$state/out" &
  pid=$!
  await "$state/out" "^watching input 0$"
  echo 1 >"$state/dio.in0"
  await "$state/out" "^event port 0 at "
  kill -INT "$pid"
  wait "$pid" || fail "$program ended with status $?"
done

for program in "$work/with-cmake/button_output" "$work/cxx-with-pkg-config"; do
  state=$(mktemp -d -p "$work")
  IOSIM_DIR=$state LD_PRELOAD=$preload "$program" 0 2 0 >"$state/out" &
  pid=$!
  await "$state/out" "^input 0 drives output 2 after 0 ms$"
  echo 1 >"$state/dio.in0"
  await "$state/out" "^output 2 high$"
  kill -INT "$pid"
  wait "$pid" || fail "$program ended with status $?"
done

state=$(mktemp -d -p "$work")
echo 1 >"$state/dio.in2"
out=$(IOSIM_DIR=$state LD_PRELOAD=$preload "$prefix/bin/pinstate" -g 1 -n 3)
[ "$out" = "DIN(3):High " ] || fail "installed pinstate printed '$out'"
out=$(IOSIM_DIR=$state LD_PRELOAD=$preload "$prefix/bin/wiremode" /dev/ttyQ2 3)
[ "$out" = "Now setting is RS485-4WIRES interface." ] || fail "installed wiremode printed '$out'"
[ -f "$prefix/share/man/man3/dio.3" ] || fail "dio(3) not installed"

# The Modbus server's unit names the program and its configuration file
# where this install put them, and the file holds the defaults.
if [ -x "$prefix/bin/lineio-modbusd" ]; then
  config=$prefix/etc/lineio/lineio-modbusd.toml
  grep -qx "ExecStart=$prefix/bin/lineio-modbusd --config $config" "$prefix/lib/systemd/system/lineio-modbusd.service" ||
    fail "the unit does not start $prefix/bin/lineio-modbusd with $config"
  [ "$("$prefix/bin/lineio-modbusd" --config "$config" --check-config)" = "$("$prefix/bin/lineio-modbusd" --check-config)" ] ||
    fail "$config does not hold the defaults"
fi

# So does the MQTT bridge's.
if [ -x "$prefix/bin/lineio-mqtt" ]; then
  config=$prefix/etc/lineio/lineio-mqtt.toml
  grep -qx "ExecStart=$prefix/bin/lineio-mqtt --config $config --pulse-file %t/lineio-mqtt/pulses" "$prefix/lib/systemd/system/lineio-mqtt.service" ||
    fail "the unit does not start $prefix/bin/lineio-mqtt with $config"
  [ "$("$prefix/bin/lineio-mqtt" --config "$config" --check-config)" = "$("$prefix/bin/lineio-mqtt" --check-config)" ] ||
    fail "$config does not hold the defaults"
fi

# The Python module: where Debian's python3 looks for a /usr/local install,
# here under the test's own prefix, and importable from there.
python=/usr/bin/python3
if [ -d "$build/bindings/python/lineio" ]; then
  version=$("$python" -c 'import sys; print(f"{sys.version_info.major}.{sys.version_info.minor}")')
  site=lib/python$version/dist-packages
  "$python" -c "import sys; assert '/usr/local/$site' in sys.path" ||
    fail "/usr/local/$site is not on Debian's python3 path"
  [ -f "$prefix/$site/lineio/__init__.py" ] || fail "the Python module is not in $site"
  out=$(cd / && PYTHONPATH=$prefix/$site IOSIM_DIR=$state LD_PRELOAD=$preload "$python" -c \
    'import lineio; print(lineio.read_input(2), lineio.__file__)')
  [ "$out" = "1 $prefix/$site/lineio/__init__.py" ] || fail "installed module printed '$out'"
fi
echo "install test passed"
