#!/usr/bin/env bash
# The checks of CI with this machine's own tools: formatting, clang-tidy,
# cppcheck, the whole suite under the sanitizers, fuzzing, the reproducible
# build and package. .ci/run runs them on its host and again on a fresh
# Debian 13 machine, so that they pass with each release's tools.
# Needs what `scripts/install_packages.sh ci` installs, root for the tests
# that need it, and the `release` build in build/ (clang-tidy reads its
# compile_commands.json).
set -euo pipefail
cd "$(dirname "$0")/.."

step() { printf '\n== %s\n' "$*"; }
tool_sources=(bin/yrk_keygen/main.cpp bin/yrk_keygen/next_option.cpp
	bin/yrk_keygen/diag_stream.cpp bin/yrk_keygen/write_key_file.cpp
	bin/yrk_keygen/read_key_input.cpp bin/yrk_keygen/working_buffer.cpp
	bin/yrk_keygen/walk_path.cpp
	bin/yrk_keygen/output_target.cpp bin/yrk_keygen/replace_file.cpp
	bin/yrk_keygen/successor.cpp bin/yrk_keygen/carry_inode.cpp
	bin/yrk_keygen/held_signals.cpp bin/yrk_keygen/write_in_place.cpp)
[ -f build/compile_commands.json ] ||
	{ echo "no build/compile_commands.json for clang-tidy: run cmake --workflow --preset release first"; exit 1; }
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

step "sanitizers: the whole suite under AddressSanitizer and UndefinedBehaviorSanitizer"
ASAN_OPTIONS=detect_leaks=1:halt_on_error=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
	cmake --workflow --preset sanitize --fresh

step "the static build: hardened where it applies, run in an empty root"
cmake --workflow --preset static --fresh

step "fuzzing (short runs, fixed seed)"
cmake --workflow --preset fuzz --fresh
for target in next_option decode_hex_key read_key_input; do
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
