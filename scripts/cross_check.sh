#!/usr/bin/env bash
# Builds the tool and its unit tests for other Debian architectures with
# Debian's cross compilers (cmake/debian-cross.cmake), without a warning, and
# runs them under qemu-user: the unit tests, then this machine's end-to-end
# tests (build/'s keygen_tool_tests) against the cross-built tool.
# Usage: cross_check.sh ARCH...   Debian's names: arm64 armhf i386 s390x
# Needs the `release` build in build/ and what `scripts/install_packages.sh
# cross` installs; root for the tests that need it.
set -euo pipefail
cd "$(dirname "$0")/.."
[ $# -gt 0 ] || { echo "usage: $0 ARCH..." >&2; exit 2; }
tool_tests=$PWD/build/bin/yrk_keygen/keygen_tool_tests
[ -x "$tool_tests" ] || { echo "no $tool_tests: run cmake --workflow --preset release first"; exit 1; }
scripts/install_packages.sh cross

step() { printf '\n== %s\n' "$*"; }

triplet_of() {
	case $1 in
	arm64) echo aarch64-linux-gnu ;;
	armhf) echo arm-linux-gnueabihf ;;
	i386) echo i686-linux-gnu ;;
	s390x) echo s390x-linux-gnu ;;
	ppc64el) echo powerpc64le-linux-gnu ;;
	riscv64) echo riscv64-linux-gnu ;;
	*) return 1 ;;
	esac
}
qemu_of() {
	case $1 in
	arm64) echo qemu-aarch64 ;;
	armhf) echo qemu-arm ;;
	ppc64el) echo qemu-ppc64le ;;
	*) echo "qemu-$1" ;;
	esac
}

# GoogleTest for the target, from Debian's source of it, with 64-bit file
# offsets and time as the tests have.
build_googletest() {
	local triplet=$1 build=$2
	cmake -S /usr/src/googletest -B "$build/googletest" --fresh -Wno-dev \
		-D CMAKE_TOOLCHAIN_FILE="$PWD/cmake/debian-cross.cmake" -D DEBIAN_TRIPLET="$triplet" \
		-D CMAKE_BUILD_TYPE=Release -D BUILD_GMOCK=OFF -D CMAKE_INSTALL_LIBDIR=lib \
		-D CMAKE_CXX_FLAGS="-D_FILE_OFFSET_BITS=64 -D_TIME_BITS=64" \
		-D CMAKE_INSTALL_PREFIX="$PWD/$build/googletest-install" >/dev/null
	cmake --build "$build/googletest" -j 2 >/dev/null
	cmake --install "$build/googletest" >/dev/null
}

check_arch() {
	local arch=$1 triplet build start=$SECONDS
	triplet=$(triplet_of "$arch") || { echo "no Debian triplet known for $arch" >&2; exit 2; }
	build=build-cross/$arch
	step "$arch ($triplet): GoogleTest, the tool and its unit tests, warnings as errors"
	build_googletest "$triplet" "$build"
	cmake -S . -B "$build" --fresh -D CMAKE_TOOLCHAIN_FILE="$PWD/cmake/debian-cross.cmake" \
		-D DEBIAN_TRIPLET="$triplet" -D CMAKE_BUILD_TYPE=Release -D BUILD_TESTING=ON \
		-D CMAKE_COMPILE_WARNING_AS_ERROR=ON \
		-D GTest_DIR="$PWD/$build/googletest-install/lib/cmake/GTest" >/dev/null
	cmake --build "$build" -j 2 --target yrk_keygen keygen_unit_tests
	local tool=$PWD/$build/bin/yrk_keygen/yrk_keygen
	file -b "$tool"

	# The target's dynamic loader, started under qemu, loads the program:
	# qemu's -L would map "/" itself into the target's libraries.
	local loader
	loader=$(find "/usr/$triplet/lib" -maxdepth 1 \( -name 'ld-linux*.so.*' -o -name 'ld64.so.*' \) | head -n 1)
	# By its full path: some tests start the wrapper without a path search.
	local qemu
	qemu=$(command -v "$(qemu_of "$arch")")
	local emulator="$qemu $loader --library-path /usr/$triplet/lib"

	# The death tests fork, as they must here: their threadsafe style would
	# start the program again without qemu. Under qemu they cannot count the
	# program's threads, and say so.
	step "$arch: the unit tests under $emulator"
	$emulator "$build/bin/yrk_keygen/keygen_unit_tests" --gtest_brief=1 2>&1 |
		grep -v -e "couldn't detect the number of threads" -e '^$'

	# Two shards side by side, as ctest -j 2 runs them natively.
	step "$arch: the end-to-end tests against the $arch tool"
	local shard pids=() status=0
	for shard in 0 1; do
		YRK_KEYGEN_TOOL=$tool YRK_KEYGEN_WRAPPER=$emulator GTEST_TOTAL_SHARDS=2 \
			GTEST_SHARD_INDEX=$shard "$tool_tests" --gtest_brief=1 >"$build/tool_tests.$shard.log" 2>&1 &
		pids+=($!)
	done
	for shard in 0 1; do
		wait "${pids[$shard]}" || status=1
		cat "$build/tool_tests.$shard.log"
	done
	[ $status -eq 0 ] || { echo "the end-to-end tests failed on $arch"; exit 1; }
	echo "$arch checked in $((SECONDS - start)) s"
}

start=$SECONDS
for arch in "$@"; do
	check_arch "$arch"
done
echo
echo "the architectures $* checked in $((SECONDS - start)) s"
