#!/usr/bin/env bash
# Installs from a build folder and builds its Debian package, and checks what
# each holds; lintian must find no error or warning in the package.
# Usage: package_test.sh BUILD_DIR VERSION
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=$1
version=$2
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

status=0
fail() { echo "$*"; status=1; }

# The build folder is the user's: the README uninstalls by the list its last
# install left there, and cmake --install and cpack write such lists into
# it whatever the prefix or DESTDIR. Both install here through a copy of
# its install script that writes them into the scratch folder instead.
manifests() { find "$build" -maxdepth 1 -name 'install_manifest*' -exec sha256sum {} + | sort; }
manifests_before=$(manifests)
mkdir "$out/install"
sed 's|^\([[:space:]]*\)file(WRITE "[^"]*/\(${CMAKE_INSTALL_MANIFEST}"\)|\1file(WRITE "'"$out/install"'/\2|' \
	"$build/cmake_install.cmake" >"$out/install/cmake_install.cmake"
grep -qF "file(WRITE \"$out/install/" "$out/install/cmake_install.cmake" ||
	{ echo "no install list written in $build/cmake_install.cmake"; exit 1; }

cmake -D CMAKE_INSTALL_PREFIX="$out/prefix" -P "$out/install/cmake_install.cmake" >/dev/null
[ -s "$out/install/install_manifest.txt" ] || fail "install: no list of what it installed"
[ -x "$out/prefix/bin/yrk_keygen" ] || fail "install: no bin/yrk_keygen"
[ -f "$out/prefix/share/man/man1/yrk_keygen.1.gz" ] || fail "install: no share/man/man1/yrk_keygen.1.gz"
# The upstream changelog and the copyright file; the Debian changelog is the
# package's alone.
for file in CHANGELOG.md copyright; do
	[ -f "$out/prefix/share/doc/yrk-keygen/$file" ] || fail "install: no share/doc/yrk-keygen/$file"
done
[ ! -e "$out/prefix/share/doc/yrk-keygen/changelog.gz" ] || fail "install: a Debian changelog"

# Named as a generator without a "preinstall" target, which CPack would
# otherwise build beside the copy, where there is no build; the project's
# builds nothing anyway: installing takes what was built.
cpack -G DEB --config "$build/CPackConfig.cmake" -B "$out" -D CPACK_CMAKE_GENERATOR=Ninja \
	-D CPACK_INSTALL_CMAKE_PROJECTS="$out/install;yrk_keygen;ALL;/" >"$out/cpack.log" 2>&1 ||
	{ cat "$out/cpack.log"; exit 1; }
deb=$(ls "$out"/*.deb)

contents=$(dpkg-deb -c "$deb")
for path in ./usr/bin/yrk_keygen ./usr/share/man/man1/yrk_keygen.1.gz \
	./usr/share/doc/yrk-keygen/copyright ./usr/share/doc/yrk-keygen/changelog.gz \
	./usr/share/doc/yrk-keygen/CHANGELOG.md; do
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

dpkg-deb -x "$deb" "$out/files"
doc="$out/files/usr/share/doc/yrk-keygen"
# The copyright file carries the LICENSE text, indented, a "." for each
# blank line.
license=$(sed -n '/^Permission/,$p' "$top/LICENSE" | sed 's/^$/./; s/^/ /')
[ -f "$doc/copyright" ] && grep -qxF 'Copyright: 2026 The yrk_keygen authors' "$doc/copyright" &&
	grep -qxF 'License: ISC' "$doc/copyright" &&
	[ "$(sed -n '/^ Permission/,$p' "$doc/copyright")" = "$license" ] ||
	fail "copyright file does not carry the LICENSE"
changelog_version=$(gzip -dc "$doc/changelog.gz" | dpkg-parsechangelog -l - -S Version) ||
	fail "changelog unreadable"
[ "$changelog_version" = "$version" ] ||
	fail "changelog's latest version is $changelog_version, not $version"

# lintian: no error or warning. Its informational tags are notes, not
# verdicts: it gives a clang build "hardening-no-fortify-functions" as
# one although the fortified functions are there.
if ! report=$(lintian -I --fail-on error,warning --tag-display-limit 0 "$deb" 2>&1); then
	fail "lintian:"
	printf '%s\n' "$report"
fi
# The hardening of the binary as packaged (stripped), seen by
# hardening-check itself.
facts=$(hardening-check "$out/files/usr/bin/yrk_keygen" 2>&1) || true
for fact in 'Position Independent Executable: yes' 'Stack protected: yes' \
	'Fortify Source functions: yes' 'Read-only relocations: yes' 'Immediate binding: yes'; do
	grep -qF "$fact" <<<"$facts" || fail "the packaged binary lacks \"$fact\":
$facts"
done

[ "$(manifests)" = "$manifests_before" ] || fail "the install lists in $build changed:
$(manifests)"

if [ $status -ne 0 ]; then
	printf '%s\n' "$contents"
	dpkg-deb -I "$deb"
fi
exit $status
