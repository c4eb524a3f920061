#!/usr/bin/env bash
# The manual page renders without a single groff warning, gives mandoc's lint
# nothing to report, names every message the tool can print, and puts what a
# user looks for first: the sections in their order, the pages it leans on
# named under SEE ALSO.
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
# What to type and what comes back, then the examples, before the reference.
sections=$(sed -n 's/^\.SH "\{0,1\}\([^"]*\)"\{0,1\}$/\1/p' "$page" | tr '\n' '|')
expected='NAME|SYNOPSIS|DESCRIPTION|OPTIONS|EXIT STATUS|DIAGNOSTICS|EXAMPLES|'
expected+='KEY FILE FORMAT|WRITING THE KEY FILE|REFUSED TARGETS|SECURITY|FILES|SEE ALSO|'
[ "$sections" = "$expected" ] || { echo "sections: $sections, not $expected"; missing=1; }
see_also=$(sed -n '/^\.SH SEE ALSO/,/^\.SH/p' "$page")
for name in getrandom.2 random.4 xxd.1 chattr.1 acl.5 systemd.exec.5; do
	grep -qxE "\.BR ${name%.*} \(${name##*.}\),?" <<<"$see_also" ||
		{ echo "not under SEE ALSO: ${name%.*}(${name##*.})"; missing=1; }
done

while IFS= read -r message; do
	message=${message%\\n}
	message=${message% - %s}
	case "$text" in
	*"$message"*) ;;
	*) echo "not in the manual page: $message"; missing=1 ;;
	esac
done <<<"$messages"
exit $missing
