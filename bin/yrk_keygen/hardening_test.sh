#!/usr/bin/env bash
# The tool carries the hardening its build gives it, as Debian's
# hardening-check reads it from the binary: position independence, stack
# protection, fortified functions, read-only relocations bound at start.
# Usage: hardening_test.sh TOOL
set -euo pipefail
tool=$1
command -v hardening-check >/dev/null || { echo "needs hardening-check (devscripts)"; exit 1; }

# Its status also counts the checks not required here.
report=$(hardening-check "$tool") || true
printf '%s\n' "$report"
missing=0
for check in "Position Independent Executable" "Stack protected" \
	"Fortify Source functions" "Read-only relocations" "Immediate binding"; do
	# "yes", sometimes followed by a remark in brackets.
	grep -qE "^ $check: yes( |$)" <<<"$report" || { echo "not \"$check: yes\""; missing=1; }
done
exit $missing
