#!/usr/bin/env bash
# Installs the Debian packages a job needs, only those that are missing.
# Usage: scripts/install-deps.sh build|test|bench
set -euo pipefail

# Everything is built when its dependencies are here: the Python module needs
# pybind11 and Python's headers, the Modbus server libmodbus, the MQTT bridge
# libmosquitto, both servers toml++ for their configuration file. The test
# command compiles through ccache.
build=(cmake make g++ libc6-dev python3 python3-dev pybind11-dev libmodbus-dev libmosquitto-dev libssl-dev
  libtomlplusplus-dev)
test=("${build[@]}" libgtest-dev clang-format mandoc pkgconf dpkg-dev file
  clang libclang-rt-14-dev clang-tidy cppcheck python3-pytest mbpoll python3-pymodbus
  python3-serial-asyncio mosquitto mosquitto-clients systemd ccache)
bench=("${build[@]}" hyperfine strace gnuplot-nox binutils mosquitto valgrind)

case "${1:-build}" in
build) wanted=("${build[@]}") ;;
test) wanted=("${test[@]}") ;;
bench) wanted=("${bench[@]}") ;;
*) echo "usage: $0 build|test|bench" >&2; exit 2 ;;
esac

missing=()
for package in "${wanted[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$package")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "Installing missing Debian packages: ${missing[*]}"
sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -qq
"${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
