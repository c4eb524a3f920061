#!/usr/bin/env bash
# The tool carries the hardening its build gives it, as Debian's
# hardening-check reads it from the binary: position independence, stack
# protection, fortified functions, read-only relocations bound at start, and
# on x86-64 control-flow integrity (IBT and shadow stacks).
# Usage: hardening_test.sh [--static] TOOL CXX OBJECT...
#   --static  the tool is linked static-pie (see below)
#   CXX       the compiler that linked the tool, to find its start files
#   OBJECT    the objects built from the tool's own sources
set -euo pipefail
static=false
[ "$1" != --static ] || { static=true; shift; }
tool=$1 cxx=$2
shift 2
command -v hardening-check >/dev/null || { echo "needs hardening-check (devscripts)"; exit 1; }

# Its status also counts the checks not required here.
report=$(hardening-check "$tool") || true
printf '%s\n' "$report"
required=("Position Independent Executable" "Stack protected" "Fortify Source functions"
	"Read-only relocations" "Immediate binding")
start_files=(Scrt1.o crti.o crtbeginS.o crtendS.o crtn.o)
missing=0
if $static; then
	# hardening-check reads position independence, stack protection and
	# fortification from the dynamic loader's view: a static-pie binary has
	# no interpreter (it takes one for a shared library) and no dynamic
	# symbols. Read them from the binary itself: an ELF of type DYN flagged
	# PIE, with no interpreter and no library needed, that holds every
	# stack-protector and fortified function the tool's objects call.
	required=("Read-only relocations" "Immediate binding")
	start_files=(rcrt1.o crti.o crtbeginS.o crtendS.o crtn.o libc.a)
	readelf -h "$tool" | grep -qE '^ +Type: +DYN ' || { echo "not of type DYN"; missing=1; }
	readelf -d "$tool" | grep -qE '\(FLAGS_1\).* PIE' || { echo "not flagged PIE"; missing=1; }
	! readelf -lW "$tool" | grep -q ' INTERP ' || { echo "has an interpreter"; missing=1; }
	! readelf -d "$tool" | grep -q '(NEEDED)' || { echo "needs a shared library"; missing=1; }
	calls=$(nm -u "$@" | awk '$2 ~ /^__(stack_chk_fail|[a-z_]+_chk)$/ { print $2 }' | sort -u)
	grep -qx __stack_chk_fail <<<"$calls" || { echo "no object calls __stack_chk_fail"; missing=1; }
	grep -qE '^__[a-z_]+_chk$' <<<"$calls" || { echo "no object calls a fortified function"; missing=1; }
	defined=$(nm --defined-only "$tool" | awk '{ print $3 }')
	for call in $calls; do
		grep -qxF "$call" <<<"$defined" || { echo "not in the binary: $call"; missing=1; }
	done
fi

# The linker marks a binary for control-flow integrity only when every
# object in it carries the mark, the C library's start files among them
# (and, linked statically, the C library itself).
# The tool's own objects must all carry it; the binary then has it wherever
# the start files do. Where they do not (Debian 12 and 13 build the C
# library without it), nothing the tool's build can do gives it honestly.
if [ "$(readelf -h "$tool" | awk '/Machine:/ { $1 = ""; print }')" = " Advanced Micro Devices X86-64" ]; then
	# An archive is marked when each of its members is.
	marked() {
		local notes
		notes=$(readelf -n "$1")
		[ "$(grep -cE '^ +Properties: x86 feature: IBT, SHSTK' <<<"$notes")" -ge \
			"$(grep -c '^File: ' <<<"$notes" || true)" ] &&
			grep -qE '^ +Properties: x86 feature: IBT, SHSTK' <<<"$notes"
	}
	for object in "$@"; do
		marked "$object" || { echo "not marked for IBT and shadow stacks: $object"; missing=1; }
	done
	unmarked=()
	for start in "${start_files[@]}"; do
		file=$("$cxx" -print-file-name="$start")
		[ -f "$file" ] || continue
		marked "$file" || unmarked+=("$file")
	done
	if [ ${#unmarked[@]} -eq 0 ]; then
		required+=("Control flow integrity")
	else
		echo "\"Control flow integrity\" not required: these files that the toolchain links" \
			"into every program lack the IBT and shadow stack mark: ${unmarked[*]}"
	fi
fi

for check in "${required[@]}"; do
	# "yes", sometimes followed by a remark in brackets.
	grep -qE "^ $check: yes( |$)" <<<"$report" || { echo "not \"$check: yes\""; missing=1; }
done
exit $missing
