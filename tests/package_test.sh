#!/usr/bin/env bash
# Builds the Debian package and checks its fields and that it holds exactly
# the files the install rules put under /usr.
# Usage: package_test.sh BUILD_DIR
set -euo pipefail
build=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

fail() { echo "FAIL: $*" >&2; exit 1; }

cpack -G DEB -B "$work/out" --config "$build/CPackConfig.cmake" >/dev/null
deb=$(find "$work/out" -maxdepth 1 -name '*.deb')
[ -n "$deb" ] || fail "no package built"

field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = lineio ] || fail "Package: $(field Package)"
[ "$(field Version)" = 1.0.0 ] || fail "Version: $(field Version)"
[ "$(field Architecture)" = "$(dpkg --print-architecture)" ] || fail "Architecture: $(field Architecture)"
field Depends | grep -q '^libc6 (>= ' || fail "Depends: $(field Depends)"
field Description | grep -q 'wiremode' || fail "Description: $(field Description)"

cmake --install "$build" --prefix "$work/root/usr" >/dev/null
(cd "$work/root" && find . -type f | sort) >"$work/installed"
dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $6}' | sort >"$work/packaged"
diff -u "$work/installed" "$work/packaged" || fail "package contents differ from the install"
echo "package test passed: $(wc -l <"$work/packaged") files"
