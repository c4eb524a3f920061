#!/usr/bin/env bash
# The manual page renders without a single groff warning, gives mandoc's lint
# nothing to report, and names every message the tool can print.
# Usage: man_page_test.sh PAGE SOURCE...
set -euo pipefail
page=$1
shift

warnings=$(groff -man -ww -z "$page" 2>&1)
if [ -n "$warnings" ]; then
	printf 'groff warnings:\n%s\n' "$warnings"
	exit 1
fi

lint=$(mandoc -Tlint "$page" 2>&1) || true
if [ -n "$lint" ]; then
	printf 'mandoc -Tlint:\n%s\n' "$lint"
	exit 1
fi

# Plain text: no overstriking, no escape sequences.
text=$(groff -man -Tascii -P-cbou -ww "$page" | tr -s ' \t\n' ' ')
messages=$(grep -ho '"Error - [^"]*"' "$@" | tr -d '"' | sort -u)
if [ -z "$messages" ]; then
	echo "no messages found in $*"
	exit 1
fi

missing=0
while IFS= read -r message; do
	message=${message%\\n}
	message=${message% - %s}
	case "$text" in
	*"$message"*) ;;
	*) echo "not in the manual page: $message"; missing=1 ;;
	esac
done <<<"$messages"
exit $missing
