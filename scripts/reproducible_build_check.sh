#!/usr/bin/env bash
# Builds the tool twice from copies of this tree in two different folders with
# SOURCE_DATE_EPOCH set, and checks that the binaries are byte-identical and
# carry that date.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export SOURCE_DATE_EPOCH=1700000000 # Tue Nov 14 22:13:20 UTC 2023

for dir in a "second/longer path"; do
	mkdir -p "$work/$dir"
	git -C "$top" ls-files -z | (cd "$top" && xargs -0 cp --parents -t "$work/$dir")
	cmake -S "$work/$dir" -B "$work/$dir/out" -D YRK_BUILD_TESTS=OFF >/dev/null
	cmake --build "$work/$dir/out" >/dev/null
done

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
echo "reproducible: $(sha256sum "$first" | cut -d' ' -f1)"
