#!/usr/bin/env bash
# Installs the Debian packages that one use of this tree needs, and only
# those that are missing. The one list of them in the project.
# Usage: install_packages.sh tool|tests|ci|cross
#   tool   build the tool (the `tool` preset)
#   tests  build and pass the tests (the `release` preset), cpack -G DEB
#   ci     everything .ci/run does besides: sanitizers, fuzzing, formatting,
#          clang-tidy, cppcheck, the benchmark and the fresh machine check
#   cross  the tests, and building and running them for other architectures
#          (scripts/cross_check.sh)
# Each of the first three includes the ones above it; cross includes tests. Prints nothing when nothing is missing,
# and then calls neither apt nor sudo. Not root: installs through sudo.
set -euo pipefail

tool=(cmake g++)
# No essential package (util-linux, coreutils: always there) and none of
# build-essential: dpkg-dev, whose dpkg-shlibdeps (cpack) and
# dpkg-parsechangelog the tests use, comes with lintian and devscripts.
tests=(libgtest-dev valgrind groff-base mandoc strace acl file lintian
	e2fsprogs xfsprogs btrfs-progs mount bindfs fuse3 passwd xxd)
# The names hold on Debian 12 and 13 alike: libclang-rt-dev (the fuzzing
# runtime) is the one that goes with the release's own clang, whatever its
# version.
ci=(clang libclang-rt-dev clang-tidy cppcheck clang-format git openssl time
	mmdebstrap debian-archive-keyring)
# Installed without their recommends: only hardening-check is wanted from
# devscripts, whose recommends are many.
tests_lean=(devscripts)
# Debian's cross compilers, one for each architecture that CI builds for
# (g++-multilib conflicts with them), and qemu's user-mode emulators. qemu
# goes without qemu-user-binfmt, its recommend, which would hand every
# foreign program on the machine to qemu.
cross=(g++-aarch64-linux-gnu g++-arm-linux-gnueabihf g++-i686-linux-gnu g++-s390x-linux-gnu
	googletest)
cross_lean=(qemu-user)

case ${1-} in
tool) packages=("${tool[@]}") lean=() ;;
tests) packages=("${tool[@]}" "${tests[@]}") lean=("${tests_lean[@]}") ;;
ci) packages=("${tool[@]}" "${tests[@]}" "${ci[@]}") lean=("${tests_lean[@]}") ;;
cross) packages=("${tool[@]}" "${tests[@]}" "${cross[@]}") lean=("${tests_lean[@]}" "${cross_lean[@]}") ;;
*)
	echo "usage: $0 tool|tests|ci|cross" >&2
	exit 2
	;;
esac

# missing <package>...: prints those of the packages that are not installed.
missing() {
	[ $# -gt 0 ] || return 0
	local installed
	installed=$(dpkg-query -W -f='${Package} ${db:Status-Status}\n' "$@" 2>/dev/null |
		awk '$2 == "installed" { print $1 }') || true
	local p
	for p in "$@"; do
		grep -qxF "$p" <<<"$installed" || echo "$p"
	done
}
mapfile -t missing_packages < <(missing "${packages[@]}")
mapfile -t missing_lean < <(missing "${lean[@]}")
[ ${#missing_packages[@]} -gt 0 ] || [ ${#missing_lean[@]} -gt 0 ] || exit 0

all_missing=("${missing_packages[@]}" "${missing_lean[@]}")
echo "installing the missing Debian packages: ${all_missing[*]}"
as_root=()
if [ "$(id -u)" != 0 ]; then
	if ! command -v sudo >/dev/null; then
		echo "installing them needs root, and there is no sudo: run this as root" >&2
		exit 1
	fi
	as_root=(sudo)
fi
apt_get() { "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get "$@"; }
install() {
	{ [ ${#missing_packages[@]} -eq 0 ] || apt_get install -y -qq "${missing_packages[@]}"; } &&
		{ [ ${#missing_lean[@]} -eq 0 ] || apt_get install -y -qq --no-install-recommends "${missing_lean[@]}"; }
}

# The package lists: fetched when there are none (a fresh machine) or the
# newest is over a day old, and once more if an install fails on old lists.
lists=/var/lib/apt/lists
if [ -z "$(find "$lists" -maxdepth 1 -name '*_Packages*' -mmin -1440 -print -quit)" ]; then
	apt_get update -qq
	install
elif ! install; then
	echo "the install failed: fetching the package lists and trying again"
	apt_get update -qq
	install
fi
