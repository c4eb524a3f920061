#!/usr/bin/env bash
# Builds the Debian package twice from this tree, in two build folders with
# SOURCE_DATE_EPOCH set and no build host named, as a distribution builds
# it, and checks that the two hold the same files: the same contents, and the
# same names, modes, owners and times.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export SOURCE_DATE_EPOCH=1700000000 # Tue Nov 14 22:13:20 UTC 2023

# With SOURCE_DATE_EPOCH set the build record names no machine, so the
# package does not depend on the machine's name. As root each build runs
# under a host name of its own (a UTS namespace) to prove it.
if [ "$(id -u)" = 0 ] && unshare -u true 2>/dev/null; then
	as_host() { unshare -u sh -c 'hostname "$0" && exec "$@"' "$@"; }
else
	echo "no UTS namespaces here (needs root): both packages built under this host's name"
	as_host() { shift; "$@"; }
fi

hosts=(packager-one packager-two)
for dir in a "second/longer path"; do
	host=${hosts[0]}
	hosts=("${hosts[@]:1}")
	as_host "$host" cmake -S "$top" -B "$work/$dir" -D BUILD_TESTING=OFF >/dev/null
	as_host "$host" cmake --build "$work/$dir" -j2 >/dev/null
	(cd "$work/$dir" && as_host "$host" cpack -G DEB >cpack.log 2>&1) ||
		{ cat "$work/$dir/cpack.log"; exit 1; }
	deb=$(ls "$work/$dir"/*.deb)
	dpkg-deb -x "$deb" "$work/$dir/files"
	dpkg-deb -e "$deb" "$work/$dir/control"
	dpkg-deb -c "$deb" >"$work/$dir/listing"
done

first="$work/a"
second="$work/second/longer path"
status=0
diff -r "$first/files" "$second/files" || { echo "the packaged files differ"; status=1; }
diff -r "$first/control" "$second/control" || { echo "the control files differ"; status=1; }
diff "$first/listing" "$second/listing" || { echo "names, modes, owners or times differ"; status=1; }
grep -q ' 2023-11-14 22:13 ./usr/bin/yrk_keygen$' "$first/listing" ||
	{ echo "file times do not come from SOURCE_DATE_EPOCH"; cat "$first/listing"; status=1; }
grep -q -a ' on reproducible (' "$first/files/usr/bin/yrk_keygen" ||
	{ echo "the packaged build record does not name the host reproducible"; status=1; }
[ $status -eq 0 ] || exit 1
echo "reproducible package: $(cd "$first/files" && find . -type f | sort | xargs sha256sum | sha256sum | cut -d' ' -f1)"
