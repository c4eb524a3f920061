#!/usr/bin/env bash
# Measures yrk_keygen beside the usual ways of making a key file:
#   1. a default (128-bit) key: instructions, counted by callgrind;
#   2. a 64 MiB key into a memory-backed folder: wall time and peak memory,
#      the commands alternated over several rounds, medians and ratios.
# Needs valgrind, openssl and GNU time (/usr/bin/time).
# Usage: scripts/benchmark.sh [path/to/yrk_keygen] [rounds]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
tool=$(realpath "${1:-$top/build/bin/yrk_keygen/yrk_keygen}")
rounds=${2:-9}
for need in valgrind openssl /usr/bin/time; do
	command -v "$need" >/dev/null || { echo "benchmark needs $need"; exit 1; }
done

work=$(mktemp -d)
shm=$(mktemp -d -p /dev/shm 2>/dev/null || mktemp -d)
trap 'rm -rf "$work" "$shm"' EXIT
cd "$work"

instructions() {
	valgrind --tool=callgrind --callgrind-out-file="$work/cg.out" "$@" 2>&1 >/dev/null |
		sed -n 's/.*Collected : //p'
}

echo "Machine: $(uname -srm), $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //')"
echo
echo "Default key (16 bytes), instructions (callgrind):"
printf '  %-40s %12s\n' command instructions
printf '  %-40s %12s\n' "yrk_keygen -o k.bin" "$(instructions "$tool" -o k.bin)"
printf '  %-40s %12s\n' "openssl rand -out k.bin 16" "$(instructions openssl rand -out k.bin 16)"
head_count=$(valgrind --tool=callgrind --callgrind-out-file="$work/cg.out" \
	head -c 16 /dev/urandom 2>&1 >k.bin | sed -n 's/.*Collected : //p')
printf '  %-40s %12s\n' "head -c 16 /dev/urandom > k.bin" "$head_count"

size=67108864
names=(yrk_keygen openssl head)
run() {
	case $1 in
	yrk_keygen) "$tool" -o "$shm/k.bin" -l $((size * 8)) ;;
	openssl) openssl rand -out "$shm/k.bin" $size ;;
	head) head -c $size /dev/urandom >"$shm/k.bin" ;;
	esac
}
declare -A times memories
for ((r = 0; r < rounds; r++)); do
	# Each round starts with a different command.
	for ((i = 0; i < 3; i++)); do
		name=${names[(r + i) % 3]}
		start=$EPOCHREALTIME
		/usr/bin/time -f %M -o "$work/mem" bash -c "$(declare -f run); tool='$tool' shm='$shm' size=$size run $name"
		end=$EPOCHREALTIME
		times[$name]+="$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.4f", b - a }') "
		memories[$name]+="$(cat "$work/mem") "
	done
	rm -f "$shm/k.bin"
done
median() { tr ' ' '\n' | grep . | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

echo
echo "64 MiB key into $(df --output=fstype "$shm" | tail -1) ($rounds rounds, alternating; medians):"
printf '  %-12s %10s %10s %14s %12s\n' command "wall (s)" "vs head" "peak (KiB)" "vs key size"
head_time=$(median <<<"${times[head]}")
for name in "${names[@]}"; do
	t=$(median <<<"${times[$name]}")
	m=$(median <<<"${memories[$name]}")
	printf '  %-12s %10.3f %10.2f %14d %+11d KiB\n' "$name" "$t" \
		"$(awk -v a="$t" -v b="$head_time" 'BEGIN { print a / b }')" "$m" $((m - size / 1024))
done
echo
echo "Targets: default key in fewer instructions than head -c 16; 64 MiB key within"
echo "1.10 of head in wall time, and peak memory at most the key size + 4096 KiB."
