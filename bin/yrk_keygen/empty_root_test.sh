#!/usr/bin/env bash
# The static tool needs nothing from the system it runs on: in a root folder
# that holds only the tool (no /proc, no /dev, no C library, no passwd), as
# root and as another user, it writes a new key file and replaces it, and
# leaves nothing else behind. Skips (status 77) without root, which chroot
# needs.
# Usage: empty_root_test.sh TOOL
set -euo pipefail
tool=$1
[ "$(id -u)" = 0 ] || { echo "skipped: chroot needs root"; exit 77; }

root=$(mktemp -d)
trap 'rm -rf --one-file-system "$root"' EXIT
# Every user may enter the root; only nobody (65534) may write /out.
chmod 0755 "$root"
cp "$tool" "$root/yrk_keygen"
mkdir -m 0700 "$root/out"
chown 65534:65534 "$root/out"

status=0
fail() { echo "$*"; status=1; }

# run <userspec> <arguments>...: the tool in the empty root; its messages
# shown, its status returned.
run() {
	local userspec=$1
	shift
	chroot --userspec="$userspec" --groups="${userspec#*:}" "$root" /yrk_keygen "$@"
}

# key_file <path> <owner> <bits>: a key file of <bits> bits with mode 0600,
# owned by <owner>; sets key_hex to its key bytes in hex.
key_file() {
	local path=$root$1 owner=$2 bits=$3
	key_hex=
	[ -f "$path" ] || { fail "$1: no key file"; return; }
	local header="$bits:"
	[ "$(head -c ${#header} "$path")" = "$header" ] || fail "$1: does not begin with $header"
	[ "$(stat -c %s "$path")" = $((${#header} + bits / 8)) ] || fail "$1: not ${#header} + $((bits / 8)) bytes"
	[ "$(stat -c '%a %u' "$path")" = "600 $owner" ] || fail "$1: mode and owner $(stat -c '%a %u' "$path"), not 600 $owner"
	key_hex=$(tail -c +$((${#header} + 1)) "$path" | od -An -tx1 | tr -d ' \n')
}

for who in 0:0 65534:65534; do
	uid=${who%:*}
	path=/out/key.bin
	[ "$uid" != 0 ] || path=/key.bin
	run "$who" -o "$path" || fail "as $uid: a new key file failed"
	key_file "$path" "$uid" 128
	first=$key_hex
	inode=$(stat -c %i "$root$path")
	run "$who" -o "$path" -l 256 || fail "as $uid: replacing the key file failed"
	key_file "$path" "$uid" 256
	second=$key_hex
	[ "${second:0:32}" != "$first" ] || fail "as $uid: the replaced key file holds the old key"
	[ "$(stat -c %i "$root$path")" != "$inode" ] || fail "as $uid: the key file was not replaced by a new one"
done

# Nothing but the two key files came, hidden or not.
entries=$(cd "$root" && find . -mindepth 1 | sort | tr '\n' ' ')
[ "$entries" = "./key.bin ./out ./out/key.bin ./yrk_keygen " ] || fail "the root holds: $entries"
[ $status -ne 0 ] || echo "the static tool wrote and replaced key files in an empty root, as root and as 65534"
exit $status
