#!/usr/bin/env bash
# Builds the tool twice from copies of this tree in two different folders with
# SOURCE_DATE_EPOCH and YRK_BUILD_HOST set, and checks that the binaries are
# byte-identical and carry that date and host. As root each build runs in a
# UTS namespace of its own under a host name of its own, so the two builds
# also come from machines of different names. A third build, without
# YRK_BUILD_HOST, must record the name of the host it ran on.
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

# build <folder> <host name> [cmake options...]
build() {
	local dir="$work/$1" host=$2
	shift 2
	mkdir -p "$dir"
	git -C "$top" ls-files -z | (cd "$top" && xargs -0 cp --parents -t "$dir")
	as_host "$host" cmake -S "$dir" -B "$dir/out" -D BUILD_TESTING=OFF "$@" >/dev/null
	as_host "$host" cmake --build "$dir/out" -j 2 >/dev/null
}

# carries_host <binary> <host name>: the build line names exactly that host.
carries_host() {
	grep -q -a -F -e " on $2 (CMake " "$1"
}

build a first-host -D YRK_BUILD_HOST="$given_host"
build "second/longer path" second-host-name -D YRK_BUILD_HOST="$given_host"
build default "$default_host"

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
if ! carries_host "$first" "$given_host"; then
	echo "the build record does not carry YRK_BUILD_HOST exactly"
	exit 1
fi
if ! carries_host "$work/default/out/bin/yrk_keygen/yrk_keygen" "$default_host"; then
	echo "without YRK_BUILD_HOST the build record does not name the build host, $default_host"
	exit 1
fi
echo "reproducible: $(sha256sum "$first" | cut -d' ' -f1)"
