#!/usr/bin/env bash
# Builds the tool twice from copies of this tree with SOURCE_DATE_EPOCH set
# and no build host named, as a distribution builds it, and checks that the
# binaries are byte-identical and carry that date and the fixed host text
# "reproducible". The two builds differ in all else a build host may: the
# folder, the umask, the time zone and the locale, and, as root, the host
# name (each in a UTS namespace of its own). Then one of them is built again
# with YRK_BUILD_HOST, which the record must carry exactly, and once more
# without SOURCE_DATE_EPOCH, when the record must name the host it ran on.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export SOURCE_DATE_EPOCH=1700000000 # Tue Nov 14 22:13:20 UTC 2023
# Quotes, a backslash, ';' and '$' must reach the build record as they are.
# shellcheck disable=SC2016 # the '$x' is part of the name
given_host='build"host\a;b $x'

# as_host <name> <command>...: runs the command under that host name in a UTS
# namespace of its own, or as it is where there are no such namespaces.
if unshare -u -- hostname probe 2>/dev/null; then
	# shellcheck disable=SC2016 # the inner shell expands its own arguments
	as_host() { unshare -u -- sh -c 'hostname "$1" && shift && exec "$@"' sh "$@"; }
	default_host=third-host
else
	echo "no UTS namespace (they need root): all builds run under this machine's name"
	as_host() { shift && "$@"; }
	default_host=$(uname -n)
fi

# build <folder> <host name> <umask> <TZ> <locale> [cmake options...]: copies
# the tree into <folder> and builds the tool there, all of it with that
# umask, time zone (POSIX form: no time zone data needed) and locale.
build() {
	local dir="$work/$1" host=$2 mask=$3 tz=$4 locale=$5
	shift 5
	(
		umask "$mask"
		export TZ=$tz LC_ALL=$locale LANG=$locale
		mkdir -p "$dir"
		git -C "$top" ls-files -z | (cd "$top" && xargs -0 cp --parents -t "$dir")
		as_host "$host" cmake -S "$dir" -B "$dir/out" -D BUILD_TESTING=OFF "$@" >/dev/null
		as_host "$host" cmake --build "$dir/out" -j 2 >/dev/null
	)
}

# carries_host <binary> <host name>: the build line names exactly that host.
carries_host() {
	grep -q -a -F -e " on $2 (CMake " "$1"
}

build a first-host 022 UTC0 C
build "second/longer path" second-host-name 077 XST-14 C.UTF-8

first="$work/a/out/bin/yrk_keygen/yrk_keygen"
second="$work/second/longer path/out/bin/yrk_keygen/yrk_keygen"
if ! cmp "$first" "$second"; then
	echo "the two builds differ"
	exit 1
fi
if grep -q -a -e "$work" "$first"; then
	echo "a build path is in the binary"
	exit 1
fi
if ! grep -q -a 'Tue Nov 14 22:13:20 UTC 2023' "$first"; then
	echo "the build record does not carry SOURCE_DATE_EPOCH"
	exit 1
fi
if ! carries_host "$first" reproducible; then
	echo "with SOURCE_DATE_EPOCH set and no host given, the build record does not name the host reproducible"
	exit 1
fi
sum=$(sha256sum "$first" | cut -d' ' -f1)

# The same folder built again: only the build record changes.
as_host first-host cmake -S "$work/a" -B "$work/a/out" -D YRK_BUILD_HOST="$given_host" >/dev/null
as_host first-host cmake --build "$work/a/out" -j 2 >/dev/null
if ! carries_host "$first" "$given_host"; then
	echo "the build record does not carry YRK_BUILD_HOST exactly"
	exit 1
fi
as_host "$default_host" cmake -S "$work/a" -B "$work/a/out" -U YRK_BUILD_HOST >/dev/null
as_host "$default_host" env -u SOURCE_DATE_EPOCH cmake --build "$work/a/out" -j 2 >/dev/null
if ! carries_host "$first" "$default_host"; then
	echo "without SOURCE_DATE_EPOCH and YRK_BUILD_HOST the build record does not name the build host, $default_host"
	exit 1
fi
echo "reproducible: $sum"
