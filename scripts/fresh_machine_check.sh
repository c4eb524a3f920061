#!/usr/bin/env bash
# Runs the README's two set-up commands, exactly as .ci/run lists them, on a
# fresh Debian machine of the given release with nothing but apt and git: as
# root in a clone of this repository's HEAD at /root/yrk_keygen, then as an
# ordinary user in a clone in its home folder. Fails when a command fails,
# and shows the end of its output. Given a command besides, runs it after
# them as root in the first clone, on the same machine, and shows all it
# prints: .ci/run runs the checks of scripts/checks.sh so on Debian 13, with
# that release's tools.
# Usage: fresh_machine_check.sh [--plain-chroot] 12|13 [command]
#
# The machine is a minimal root of that release (mmdebstrap --variant=apt)
# from the host's own Debian mirrors, with the release's suites in place of
# the host's, kept as a tar file between runs (one a release:
# YRK_FRESH_ROOT_CACHE, by default /tmp/yrk_keygen_fresh_root, then
# _bookworm.tar or _trixie.tar) and made again when missing or when the
# sources it came from change. Each run unpacks it afresh and enters it as a
# machine is entered: its own mount and PID namespaces, the root switched
# with pivot_root (so tests can enter and leave mount namespaces of their
# own), /proc, /sys, /dev (the host's, for loop devices), /dev/shm, /run and
# /tmp mounted inside, and the host's resolv.conf. Needs root.
#
# With --plain-chroot the root is entered as a package builder's chroot is
# (pbuilder's): with chroot alone, its / no mount point, so that the tests
# run where no private mount namespace can be had and where leaving one
# would leave the chroot. /proc, /sys, /dev, /dev/shm and /run are mounted
# as before; /tmp is small (16 MiB) and noexec, as hardened machines have
# it, and the commands run with TMPDIR=/var/tmp, where the tests must make
# their scratch folders and copies of the tool.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
plain_chroot=
if [ "${1-}" = --plain-chroot ]; then
	plain_chroot=yes
	shift
fi
case ${1-} in
12) release=12 codename=bookworm ;;
13) release=13 codename=trixie ;;
*)
	echo "usage: $0 [--plain-chroot] 12|13 [command] (the Debian release to check on; a command to run there after the README's)" >&2
	exit 2
	;;
esac
then_command=${2-}
cache=${YRK_FRESH_ROOT_CACHE:-/tmp/yrk_keygen_fresh_root}_$codename.tar
log=${YRK_FRESH_CHECK_LOG:-/tmp/yrk_keygen_fresh_check}_$codename${plain_chroot:+_chroot}.log
user=yrk_builder

[ "$(id -u)" = 0 ] || { echo "the fresh machine check needs root"; exit 1; }
for tool in mmdebstrap unshare pivot_root chroot git; do
	command -v "$tool" >/dev/null ||
		{ echo "no $tool here: scripts/install_packages.sh ci installs it"; exit 1; }
done

# host_sources <codename>: the host's Debian sources as one-line entries, from
# sources.list, *.list and deb822 *.sources files, each Debian 12 or 13 suite
# turned into the same suite of <codename>: the release itself, its updates
# and its security updates; other suites and archives are left out.
host_sources() {
	local files=() f
	for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
		[ -f "$f" ] && files+=("$f")
	done
	[ ${#files[@]} -gt 0 ] || return 0
	awk '
	function flush(   n, m, i, j, us, ss) {
		if (types ~ /(^| )deb( |$)/ && uris != "" && suites != "") {
			n = split(uris, us, " "); m = split(suites, ss, " ")
			for (i = 1; i <= n; i++)
				for (j = 1; j <= m; j++)
					print "deb" (signed != "" ? " [signed-by=" signed "]" : "") " " us[i] " " ss[j] " " comps
		}
		types = uris = suites = comps = signed = ""
	}
	FILENAME ~ /\.sources$/ {
		if (FILENAME != current) { flush(); current = FILENAME }
		if ($0 ~ /^[ \t]*$/) { flush(); next }
		if ($0 ~ /^#/) next
		key = tolower($1); sub(/:$/, "", key); $1 = ""; sub(/^ +/, "")
		if (key == "types") types = $0
		else if (key == "uris") uris = $0
		else if (key == "suites") suites = $0
		else if (key == "components") comps = $0
		else if (key == "signed-by" && $0 ~ /^\//) signed = $0
		next
	}
	{ flush() }
	$1 == "deb" { print }
	END { flush() }
	' "${files[@]}" | awk -v codename="$1" '{
		for (i = 2; i <= NF; i++) if ($i !~ /^\[|\]$|=/) break;
		if ($(i + 1) ~ /^(bookworm|trixie)(-updates|-security)?$/) {
			sub(/^(bookworm|trixie)/, codename, $(i + 1))
			if (!seen[$0]++) print
		} }'
}
mapfile -t sources < <(host_sources "$codename")
[ ${#sources[@]} -gt 0 ] || sources=("deb http://deb.debian.org/debian $codename main"
	"deb http://deb.debian.org/debian $codename-updates main"
	"deb http://deb.debian.org/debian-security $codename-security main")

if [ ! -f "$cache" ] || ! printf '%s\n' "${sources[@]}" | cmp -s - "$cache.sources"; then
	echo "making the fresh Debian $release root (mmdebstrap) into $cache, from:"
	printf '  %s\n' "${sources[@]}"
	start=$SECONDS
	rm -f "$cache" "$cache.sources" "$cache.new"
	mmdebstrap --quiet --format=tar --variant=apt --include=git,ca-certificates "$codename" "$cache.new" \
		"${sources[@]}" || { rm -f "$cache.new"; exit 1; }
	mv "$cache.new" "$cache"
	printf '%s\n' "${sources[@]}" >"$cache.sources"
	echo "made in $((SECONDS - start)) s"
fi

work=$(mktemp -d /tmp/yrk_keygen_fresh.XXXXXX)
# Nothing is mounted under $work in this namespace; --one-file-system guards
# against anything that might be.
trap 'rm -rf --one-file-system "$work"' EXIT
root=$work/root
mkdir "$root"
tar -xf "$cache" -C "$root" --numeric-owner --xattrs --xattrs-include='*'
git clone --quiet --no-checkout "$top" "$root/root/yrk_keygen"
git -C "$root/root/yrk_keygen" checkout --quiet --detach "$(git -C "$top" rev-parse HEAD)"
echo "fresh root in $root with the clone of $(git -C "$top" rev-parse --short HEAD) at /root/yrk_keygen"

# The commands, as .ci/run lists them; .ci/run and this check both insist
# that the README gives them word for word.
readme_commands=()
eval "$(sed -n '/^readme_commands=(/,/^)/p' "$root/root/yrk_keygen/.ci/run")"
[ ${#readme_commands[@]} -eq 2 ] || { echo "expected the README's two commands in .ci/run"; exit 1; }
for command in "${readme_commands[@]}"; do
	grep -qxF "$command" "$root/root/yrk_keygen/README.md" ||
		{ echo "the README no longer gives this command: $command"; exit 1; }
done

# commands <user> <TMPDIR or ""> <then command> <command>...: runs each
# command with bash -c in the clone, as root and then as <user>, and last
# <then command>, if not empty, as root; with TMPDIR set to the given
# folder, if not empty.
commands() {
	set -euo pipefail
	local user=$1 tmpdir=$2 then_command=$3
	shift 3
	local scratch=()
	[ -z "$tmpdir" ] || scratch=(TMPDIR="$tmpdir")
	# Debian's PATH for root and for other users.
	local root_path=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
	local user_path=/usr/local/bin:/usr/bin:/bin:/usr/local/games:/usr/games command
	# as_root <command> [heading]
	as_root() {
		printf '\n== %s in /root/yrk_keygen: %s\n' "${2:-as root}" "$1"
		(cd /root/yrk_keygen && env -i HOME=/root USER=root LOGNAME=root SHELL=/bin/bash \
			PATH="$root_path" "${scratch[@]}" bash -c "$1") || { echo "== failed as root: $1"; return 1; }
	}
	for command in "$@"; do
		as_root "$command"
	done

	printf '\n== an ordinary user, %s, with the packages installed\n' "$user"
	# A minimal root has no useradd; a Debian installed as usual has.
	command -v useradd >/dev/null ||
		DEBIAN_FRONTEND=noninteractive apt-get install -y -qq passwd >/dev/null
	useradd --create-home --shell /bin/bash "$user"
	git clone --quiet --no-checkout /root/yrk_keygen "/home/$user/yrk_keygen"
	git -C "/home/$user/yrk_keygen" checkout --quiet --detach "$(git -C /root/yrk_keygen rev-parse HEAD)"
	chown -R "$user:$user" "/home/$user/yrk_keygen"
	for command in "$@"; do
		printf '\n== as %s in /home/%s/yrk_keygen: %s\n' "$user" "$user" "$command"
		runuser -u "$user" -- env -i HOME="/home/$user" USER="$user" LOGNAME="$user" \
			SHELL=/bin/bash PATH="$user_path" "${scratch[@]}" \
			bash -c "cd ~/yrk_keygen && $command" ||
			{ echo "== failed as $user: $command"; return 1; }
	done
	[ -z "$then_command" ] || as_root "$then_command" "then as root"
}

# inside <root> <plain chroot> <user> <then command> <command>...: run in the
# new namespaces as their process 1; mounts the machine's file systems,
# switches to <root>, with pivot_root or, when <plain chroot> is not empty,
# with chroot alone, and runs the commands there (commands, above).
inside() {
	set -euo pipefail
	local root=$1 plain_chroot=$2
	shift 2
	mount --make-rprivate /
	[ -n "$plain_chroot" ] || mount --bind "$root" "$root"
	mount -t proc proc "$root/proc"
	mount -t sysfs sysfs "$root/sys" 2>/dev/null || mount --rbind /sys "$root/sys"
	mount --rbind /dev "$root/dev"
	mount -t tmpfs -o mode=1777,nosuid,nodev shm "$root/dev/shm"
	mount -t tmpfs -o mode=755,nosuid,nodev run "$root/run"
	mkdir -m 1777 "$root/run/lock"
	rm -f "$root/etc/resolv.conf"
	cp -L /etc/resolv.conf "$root/etc/resolv.conf"
	if [ -n "$plain_chroot" ]; then
		mount -t tmpfs -o mode=1777,size=16m,noexec,nosuid,nodev tmp "$root/tmp"
		local user=$1 then_command=$2
		shift 2
		exec chroot "$root" /bin/bash -c "$(declare -f commands); commands \"\$@\"" \
			commands "$user" /var/tmp "$then_command" "$@"
	fi
	mount -t tmpfs -o mode=1777 tmp "$root/tmp"
	# A minimal root has no umount (package mount): the host's, for this once.
	cp /usr/bin/umount "$root/run/umount"
	cd "$root"
	mkdir .old_root
	pivot_root . .old_root
	cd /
	/run/umount -l /.old_root
	rm /run/umount
	rmdir /.old_root
	local user=$1 then_command=$2
	shift 2
	commands "$user" "" "$then_command" "$@"
}

echo "running the README's commands on Debian $release inside${plain_chroot:+ a plain chroot}, as root and then as $user${then_command:+, then $then_command as root} (log: $log)"
start=$SECONDS
status=0
# The log takes everything. Shown as they come: the steps and the tests'
# verdicts, then all that the command given besides prints.
# shellcheck disable=SC2016 # the $ is sed's: to the last line
unshare --mount --pid --fork --propagation private -- \
	bash -c "$(declare -f commands inside); inside \"\$@\"" inside "$root" "$plain_chroot" \
	"$user" "$then_command" \
	"${readme_commands[@]}" 2>&1 | tee "$log" |
	sed -u -n '/^== then as root in /,${p;d}; /^== /p; /tests passed\|tests failed/p' || status=$?
if [ "$status" != 0 ]; then
	printf '\n== the end of the log:\n'
	tail -n 60 "$log"
	awk '/^The following tests FAILED:/,/^Errors while running CTest/' "$log"
	echo "the fresh machine check on Debian $release failed (status $status, $((SECONDS - start)) s); the whole log is $log"
	exit 1
fi
echo "the fresh machine check on Debian $release passed in $((SECONDS - start)) s"
