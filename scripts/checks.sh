#!/usr/bin/env bash
# The checks of CI with this machine's own tools: formatting, clang-tidy,
# cppcheck, the whole suite built with clang under the sanitizers, fuzzing, the reproducible
# build and package. .ci/run runs them on its host and again on a fresh
# Debian 13 machine, so that they pass with each release's tools.
# Needs what `scripts/install_packages.sh ci` installs, root for the tests
# that need it, and the `release` build in build/ (clang-tidy reads its
# compile_commands.json).
set -euo pipefail
cd "$(dirname "$0")/.."

step() { printf '\n== %s\n' "$*"; }
[ -f build/compile_commands.json ] && [ -f build/tool_sources.txt ] ||
	{ echo "no build/compile_commands.json or build/tool_sources.txt for clang-tidy: run cmake --workflow --preset release first"; exit 1; }
# The tool's own sources, as bin/yrk_keygen/CMakeLists.txt lists them.
mapfile -t tool_sources <build/tool_sources.txt
start=$SECONDS

step "formatting, $(clang-format --version)"
git ls-files -z '*.cpp' '*.h' | xargs -0 clang-format --dry-run -Werror

step "clang-tidy, $(clang-tidy --version | grep -o 'LLVM version .*')"
clang-tidy --quiet -p build "${tool_sources[@]}"

# cppcheck 2.11 and later follow only some branches unless told to follow
# all, as the versions before them did.
cppcheck_level=()
cppcheck --check-level=exhaustive --version >/dev/null 2>&1 && cppcheck_level=(--check-level=exhaustive)
step "cppcheck, $(cppcheck --version)"
cppcheck --enable=warning,style,performance,portability --error-exitcode=1 "${cppcheck_level[@]}" \
	--inline-suppr --std=c++20 --quiet -I bin/yrk_keygen "${tool_sources[@]}"

# The suite's clang build and run: the sanitize preset builds with clang,
# warnings as errors, so that the tool and its tests build and pass with
# clang as well as with g++, for no run of the suite more.
step "sanitizers: the whole suite built with $(clang++ --version | head -n 1), warnings as errors, under AddressSanitizer and UndefinedBehaviorSanitizer"
ASAN_OPTIONS=detect_leaks=1:halt_on_error=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
	cmake --workflow --preset sanitize --fresh

step "the static build: hardened where it applies, run in an empty root"
cmake --workflow --preset static --fresh

step "fuzzing (short runs, fixed seed)"
cmake --workflow --preset fuzz --fresh
for target in next_option decode_hex_key decode_key_lines typed_lines; do
	corpus=$(mktemp -d)
	build-fuzz/bin/yrk_keygen/${target}_fuzz -seed=1 -max_total_time=20 -print_final_stats=1 \
		"$corpus" "bin/yrk_keygen/fuzz/corpus/$target" 2>&1 | tail -n 12
	rm -rf "$corpus"
done

step "reproducible build"
scripts/reproducible_build_check.sh

step "reproducible package"
scripts/reproducible_package_check.sh

echo
echo "the checks passed in $((SECONDS - start)) s"
