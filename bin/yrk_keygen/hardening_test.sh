#!/usr/bin/env bash
# The tool carries the hardening its build gives it, as Debian's
# hardening-check reads it from the binary: position independence, stack
# protection, fortified functions, read-only relocations bound at start, and
# on x86-64 control-flow integrity (IBT and shadow stacks).
# Usage: hardening_test.sh TOOL CXX OBJECT...
#   CXX     the compiler that linked the tool, to find its start files
#   OBJECT  the objects built from the tool's own sources
set -euo pipefail
tool=$1 cxx=$2
shift 2
command -v hardening-check >/dev/null || { echo "needs hardening-check (devscripts)"; exit 1; }

# Its status also counts the checks not required here.
report=$(hardening-check "$tool") || true
printf '%s\n' "$report"
required=("Position Independent Executable" "Stack protected" "Fortify Source functions"
	"Read-only relocations" "Immediate binding")

# The linker marks a binary for control-flow integrity only when every
# object in it carries the mark, the C library's start files among them.
# The tool's own objects must all carry it; the binary then has it wherever
# the start files do. Where they do not (Debian 12 and 13 build the C
# library without it), nothing the tool's build can do gives it honestly.
missing=0
if [ "$(readelf -h "$tool" | awk '/Machine:/ { $1 = ""; print }')" = " Advanced Micro Devices X86-64" ]; then
	marked() { readelf -n "$1" | grep -qE '^ +Properties: x86 feature: IBT, SHSTK'; }
	for object in "$@"; do
		marked "$object" || { echo "not marked for IBT and shadow stacks: $object"; missing=1; }
	done
	unmarked=()
	for start in Scrt1.o crti.o crtbeginS.o crtendS.o crtn.o; do
		file=$("$cxx" -print-file-name="$start")
		[ -f "$file" ] || continue
		marked "$file" || unmarked+=("$file")
	done
	if [ ${#unmarked[@]} -eq 0 ]; then
		required+=("Control flow integrity")
	else
		echo "\"Control flow integrity\" not required: these start files of the toolchain" \
			"lack the IBT and shadow stack mark: ${unmarked[*]}"
	fi
fi

for check in "${required[@]}"; do
	# "yes", sometimes followed by a remark in brackets.
	grep -qE "^ $check: yes( |$)" <<<"$report" || { echo "not \"$check: yes\""; missing=1; }
done
exit $missing
