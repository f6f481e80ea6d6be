#!/usr/bin/env bash
# Builds the Debian packages and checks their fields, that together they hold
# exactly the files the install rules put under /usr, and that the simulator
# is in its own package and nowhere in the runtime package; the Python
# module's package is installed and purged under a root of its own.
# Usage: package_test.sh BUILD_DIR
set -euo pipefail
build=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

fail() { echo "FAIL: $*" >&2; exit 1; }

cpack -G DEB -B "$work/out" --config "$build/CPackConfig.cmake" >/dev/null
runtime=$(find "$work/out" -maxdepth 1 -name 'lineio_*.deb')
sim=$(find "$work/out" -maxdepth 1 -name 'lineio-sim_*.deb')
[ -n "$runtime" ] || fail "no runtime package built: $(ls "$work/out")"
[ -n "$sim" ] || fail "no simulator package built: $(ls "$work/out")"

field() { dpkg-deb -f "$1" "$2"; }
# Matches whole output: grep -q would stop reading early and, under
# pipefail, fail the pipeline with the writer's SIGPIPE.
has() { grep "$@" >/dev/null; }
for deb in "$runtime" "$sim"; do
  [ "$(field "$deb" Version)" = 1.0.0 ] || fail "Version: $(field "$deb" Version)"
  [ "$(field "$deb" Architecture)" = "$(dpkg --print-architecture)" ] || fail "Architecture"
  field "$deb" Depends | has '^libc6 (>= ' || fail "Depends: $(field "$deb" Depends)"
done
[ "$(field "$runtime" Package)" = lineio ] || fail "Package: $(field "$runtime" Package)"
[ "$(field "$sim" Package)" = lineio-sim ] || fail "Package: $(field "$sim" Package)"
field "$runtime" Description | has 'pinwatch' || fail "Description: $(field "$runtime" Description)"
field "$sim" Description | has 'iosim' || fail "Description: $(field "$sim" Description)"

files() { dpkg-deb -c "$1" | awk '$1 !~ /^d/ { print $6 }' | sort; }
files "$runtime" >"$work/runtime"
files "$sim" >"$work/sim"
grep -q '/bin/iosim$' "$work/sim" || fail "iosim not in lineio-sim"
grep -q '/libiosim.so$' "$work/sim" || fail "the preload library not in lineio-sim"
if grep -E 'iosim' "$work/runtime"; then fail "the runtime package holds the simulator"; fi

# The Python module, where Debian's own python3 finds packages.
packaged_python=() # the optional packages' file lists
python=$(find "$work/out" -maxdepth 1 -name 'python3-lineio_*.deb')
if [ -n "$python" ]; then
  files "$python" >"$work/python"
  grep -q '^\./usr/lib/python3/dist-packages/lineio/__init__\.py$' "$work/python" ||
    fail "python3-lineio: $(cat "$work/python")"
  grep -q '^\./usr/lib/python3/dist-packages/lineio/_lineio\..*\.so$' "$work/python" ||
    fail "python3-lineio has no compiled core"
  field "$python" Depends | has 'python3 (>= 3' || fail "Depends: $(field "$python" Depends)"
  packaged_python=("$work/python")

  # Installed and purged under a root and a package database of its own, it
  # is byte-compiled for python3 as it is configured, and purging leaves
  # nothing, not even what another interpreter compiled there.
  sysroot=$work/sysroot admin=$work/dpkg
  mkdir -p "$sysroot" "$admin/info" "$admin/updates" "$admin/triggers"
  : >"$admin/status"
  in_root() {
    dpkg --instdir="$sysroot" --admindir="$admin" --log=/dev/null --force-script-chrootless \
      --force-depends --force-not-root "$@" >"$work/dpkg.out" 2>&1 ||
      fail "dpkg $*: $(cat "$work/dpkg.out")"
  }
  module_dir=$sysroot/usr/lib/python3/dist-packages/lineio
  in_root -i "$python"
  has_pyc() { find "$module_dir/__pycache__" -name '__init__.cpython-3*.pyc' | has .; }
  has_pyc 2>/dev/null || fail "python3-lineio is not byte-compiled: $(find "$module_dir")"
  : >"$module_dir/__pycache__/__init__.cpython-399.pyc" # as another interpreter would
  in_root -P python3-lineio
  [ ! -e "$module_dir" ] || fail "python3-lineio left behind: $(find "$module_dir")"
fi

DESTDIR=$work/root cmake --install "$build" --prefix /usr >/dev/null
(cd "$work/root" && find . -type f | sort) >"$work/installed"
# The Modbus server, with its unit naming the packaged program.
modbusd=$(find "$work/out" -maxdepth 1 -name 'lineio-modbusd_*.deb')
if [ -n "$modbusd" ]; then
  files "$modbusd" >"$work/modbusd"
  for file in ./usr/bin/lineio-modbusd ./usr/lib/systemd/system/lineio-modbusd.service \
    ./usr/share/man/man8/lineio-modbusd.8 ./etc/lineio/lineio-modbusd.toml; do
    grep -qx "$file" "$work/modbusd" || fail "lineio-modbusd has no $file: $(cat "$work/modbusd")"
  done
  field "$modbusd" Depends | has 'libmodbus5' || fail "Depends: $(field "$modbusd" Depends)"
  # postinst runs addgroup
  field "$modbusd" Depends | has '\badduser\b' || fail "Depends: $(field "$modbusd" Depends)"
  dpkg-deb --fsys-tarfile "$modbusd" | tar -xO ./usr/lib/systemd/system/lineio-modbusd.service >"$work/unit"
  has -x 'ExecStart=/usr/bin/lineio-modbusd --config /etc/lineio/lineio-modbusd.toml' "$work/unit" ||
    fail "the unit does not start /usr/bin/lineio-modbusd with its configuration file"
  # the address to listen on exists once the network is online
  has -x 'Wants=network-online.target' "$work/unit" || fail "the unit does not pull in network-online.target"
  has -x 'After=network-online.target' "$work/unit" || fail "the unit does not wait for network-online.target"
  dpkg-deb --ctrl-tarfile "$modbusd" | tar -t | has -x './postinst' || fail "no postinst"
  # an upgrade keeps the administrator's settings
  dpkg-deb -I "$modbusd" conffiles | has -x '/etc/lineio/lineio-modbusd.toml' ||
    fail "the configuration file is no conffile"
  packaged_python+=("$work/modbusd")
fi

# The MQTT bridge, the same way.
mqtt=$(find "$work/out" -maxdepth 1 -name 'lineio-mqtt_*.deb')
if [ -n "$mqtt" ]; then
  files "$mqtt" >"$work/mqtt"
  for file in ./usr/bin/lineio-mqtt ./usr/lib/systemd/system/lineio-mqtt.service \
    ./usr/share/man/man1/lineio-mqtt.1 ./etc/lineio/lineio-mqtt.toml; do
    grep -qx "$file" "$work/mqtt" || fail "lineio-mqtt has no $file: $(cat "$work/mqtt")"
  done
  field "$mqtt" Depends | has 'libmosquitto1' || fail "Depends: $(field "$mqtt" Depends)"
  dpkg-deb --fsys-tarfile "$mqtt" | tar -xO ./usr/lib/systemd/system/lineio-mqtt.service |
    has -x 'ExecStart=/usr/bin/lineio-mqtt --config /etc/lineio/lineio-mqtt.toml --pulse-file %t/lineio-mqtt/pulses' ||
    fail "the unit does not start /usr/bin/lineio-mqtt with its configuration file"
  dpkg-deb --ctrl-tarfile "$mqtt" | tar -t | has -x './postinst' || fail "no postinst"
  dpkg-deb -I "$mqtt" conffiles | has -x '/etc/lineio/lineio-mqtt.toml' ||
    fail "the configuration file is no conffile"
  packaged_python+=("$work/mqtt")
fi

sort "$work/runtime" "$work/sim" "${packaged_python[@]}" >"$work/packaged"
diff -u "$work/installed" "$work/packaged" || fail "package contents differ from the install"
echo "package test passed: $(wc -l <"$work/packaged") files in $((2 + ${#packaged_python[@]})) packages"
