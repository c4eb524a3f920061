#!/usr/bin/env bash
# Installs from a build folder and builds its Debian package, and checks what
# each holds.
# Usage: package_test.sh BUILD_DIR VERSION
set -euo pipefail
build=$1
version=$2
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

status=0
fail() { echo "$*"; status=1; }

cmake --install "$build" --prefix "$out/prefix" >/dev/null
[ -x "$out/prefix/bin/yrk_keygen" ] || fail "install: no bin/yrk_keygen"
[ -f "$out/prefix/share/man/man1/yrk_keygen.1" ] || fail "install: no share/man/man1/yrk_keygen.1"

cpack -G DEB --config "$build/CPackConfig.cmake" -B "$out" >"$out/cpack.log" 2>&1 ||
	{ cat "$out/cpack.log"; exit 1; }
deb=$(ls "$out"/*.deb)

contents=$(dpkg-deb -c "$deb")
for path in ./usr/bin/yrk_keygen ./usr/share/man/man1/yrk_keygen.1; do
	grep -q " $path\$" <<<"$contents" || fail "missing $path"
done
grep -q -- '-rwxr-xr-x .* ./usr/bin/yrk_keygen$' <<<"$contents" || fail "binary not executable"

[ "$(dpkg-deb -f "$deb" Package)" = yrk-keygen ] || fail "wrong package name"
[ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "wrong version"
# Read each field whole: grep -q on a pipe would end the writer early.
depends=$(dpkg-deb -f "$deb" Depends)
description=$(dpkg-deb -f "$deb" Description)
grep -q 'libc6 (>= ' <<<"$depends" || fail "no computed dependency on libc6"
grep -q 'key file' <<<"$description" || fail "no description"

if [ $status -ne 0 ]; then
	printf '%s\n' "$contents"
	dpkg-deb -I "$deb"
fi
exit $status
