#!/usr/bin/env bash
# Measures yrk_keygen beside the usual ways of making a key file and beside a
# floor: scripts/benchmark_floor.c, the least a program can do for the same
# file (huge-page buffer, getrandom, open, one write, wipe, close), built
# here and measured in the same run. The floor is built twice, once for each
# way to the kernel's random bytes: the C library's getrandom (served from
# the vDSO by glibc 2.41 and later) and the getrandom system call itself
# (the tool's way).
#   1. a default (128-bit) key: instructions, counted by callgrind, and
#      the functions the tool imports, each bound at every start; by a
#      relative path and by the absolute path of the same place, which the
#      relative one is judged as;
#   2. a 64 MiB key into a memory-backed folder: wall time, processor time
#      (user and system, which a busy machine disturbs less) and peak
#      memory, the commands alternated over several rounds, medians and
#      ratios; `head -c` from /dev/urandom is measured with a sync of its
#      file, as the tool syncs its own;
#   3. the same size of key given as 128 MiB of `xxd -p` text on a pipe
#      ("-k -"), beside `cat` and `xxd -r -p` reading the same pipe.
# A second build of the tool (an earlier one, say), when given, is measured
# beside the first in each part, and the default key's instructions and
# imports are held to its own.
# Prints figures and whether this run met the targets; a missed target is
# reported, not a failure.
# Needs valgrind, openssl, xxd, GNU time (/usr/bin/time), nm and a C compiler (cc).
# Usage: scripts/benchmark.sh [path/to/yrk_keygen] [rounds] [path/to/other/yrk_keygen]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
tool=$(realpath "${1:-$top/build/bin/yrk_keygen/yrk_keygen}")
rounds=${2:-9}
other=${3:+$(realpath "$3")}
for need in valgrind openssl xxd /usr/bin/time nm; do
	command -v "$need" >/dev/null || { echo "benchmark needs $need"; exit 1; }
done
command -v cc >/dev/null || { echo "benchmark needs a C compiler (cc) to build its floor"; exit 1; }

work=$(mktemp -d)
shm=$(mktemp -d -p /dev/shm 2>/dev/null || mktemp -d)
trap 'rm -rf "$work" "$shm"' EXIT
cd "$work"
floor=$work/benchmark_floor
floor_syscall=$work/benchmark_floor_syscall
# build_floor OUT [cc options...]: built with the tool's own hardening, so
# that both pay for the same start-up (immediate binding, stack protector,
# fortified calls).
build_floor() {
	local out=$1
	shift
	cc -O2 -fstack-protector-strong -fstack-clash-protection -fcf-protection=full \
		-D_FORTIFY_SOURCE=3 -fPIE -pie -Wl,-z,relro,-z,now -Wl,-z,noexecstack "$@" \
		-o "$out" "$top/scripts/benchmark_floor.c" ||
		{ echo "benchmark could not compile scripts/benchmark_floor.c with cc"; exit 1; }
}
build_floor "$floor"
build_floor "$floor_syscall" -DRAW_SYSCALL

# instructions OUT COMMAND...: user-space instructions of COMMAND, its
# standard output sent to OUT.
instructions() {
	local out=$1
	shift
	valgrind --tool=callgrind --callgrind-out-file="$work/cg.out" "$@" 2>&1 >"$out" |
		sed -n 's/.*Collected : //p'
}
# imports PROGRAM: the number of functions PROGRAM imports.
imports() { nm -D --undefined-only "$1" | grep -c ' [Uw] '; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
# met CONDITION: yes or no, the condition compared by awk.
met() { awk "BEGIN { print ($1) ? \"yes\" : \"no\" }"; }

echo "Machine: $(uname -srm), $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //')"
echo "System: $(sed -n 's/^PRETTY_NAME="\(.*\)"$/\1/p' /etc/os-release), $(getconf GNU_LIBC_VERSION)"
echo
echo "Default key (16 bytes), instructions (callgrind):"
declare -A counts
counts[yrk_keygen]=$(instructions /dev/null "$tool" -o k.bin)
counts[absolute]=$(instructions /dev/null "$tool" -o "$work/k.bin")
[[ -z $other ]] || counts[other]=$(instructions /dev/null "$other" -o k.bin)
counts[floor]=$(instructions /dev/null "$floor" k.bin 16)
counts[openssl]=$(instructions /dev/null openssl rand -out k.bin 16)
counts[head]=$(instructions k.bin head -c 16 /dev/urandom)
printf '  %-40s %12s %10s\n' command instructions "vs floor"
rows=("yrk_keygen:yrk_keygen -o k.bin" "absolute:yrk_keygen -o <the same place>/k.bin")
[[ -z $other ]] || rows+=("other:other yrk_keygen -o k.bin")
rows+=("floor:benchmark_floor k.bin 16" "openssl:openssl rand -out k.bin 16"
	"head:head -c 16 /dev/urandom > k.bin")
for row in "${rows[@]}"; do
	name=${row%%:*}
	printf '  %-40s %12s %10s\n' "${row#*:}" "${counts[$name]}" \
		"$(ratio "${counts[$name]}" "${counts[floor]}")"
done
echo "  Imported functions: yrk_keygen $(imports "$tool")${other:+, other $(imports "$other")}, floor $(imports "$floor")"

size=67108864
names=(yrk_keygen)
[[ -z $other ]] || names+=(other)
names+=(floor floor_syscall openssl head)
# Runs one command under GNU time, which leaves its peak memory in $work/mem.
run() {
	local measure=(/usr/bin/time -f %M -o "$work/mem")
	case $1 in
	yrk_keygen) "${measure[@]}" "$tool" -o "$shm/k.bin" -l $((size * 8)) ;;
	other) "${measure[@]}" "$other" -o "$shm/k.bin" -l $((size * 8)) ;;
	floor) "${measure[@]}" "$floor" "$shm/k.bin" $size ;;
	floor_syscall) "${measure[@]}" "$floor_syscall" "$shm/k.bin" $size ;;
	openssl) "${measure[@]}" openssl rand -out "$shm/k.bin" $size ;;
	head) "${measure[@]}" sh -c 'head -c "$1" /dev/urandom >"$2" && sync "$2"' - $size "$shm/k.bin" ;;
	esac
}
# One unrecorded round, so that every program starts from the page cache.
for name in "${names[@]}"; do
	run "$name"
	rm -f "$shm/k.bin"
done
declare -A times cpus memories
# The processor time of the command and its children, user plus system.
TIMEFORMAT='%3U %3S'
for ((r = 0; r < rounds; r++)); do
	# Each round starts with a different command, and every command
	# creates the file afresh rather than paying to truncate the last one.
	for ((i = 0; i < ${#names[@]}; i++)); do
		name=${names[(r + i) % ${#names[@]}]}
		start=$EPOCHREALTIME
		{ time run "$name" 2>&3; } 3>&2 2>"$work/cpu"
		end=$EPOCHREALTIME
		rm -f "$shm/k.bin"
		times[$name]+="$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.4f", b - a }') "
		cpus[$name]+="$(awk '{ printf "%.3f", $1 + $2 }' "$work/cpu") "
		memories[$name]+="$(cat "$work/mem") "
	done
done
median() { tr ' ' '\n' | grep . | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

echo
echo "64 MiB key into $(df --output=fstype "$shm" | tail -1) ($rounds rounds, alternating; medians;"
echo "floor: the C library's getrandom; floor_syscall: the system call, the tool's way;"
echo "head: head -c 67108864 /dev/urandom into the file, then sync of the file):"
printf '  %-14s %9s %9s %11s %8s %8s %9s %11s %12s\n' command "wall (s)" "vs floor" "vs syscall" \
	"vs head" "cpu (s)" "vs floor" "peak (KiB)" "vs key size"
declare -A wall cpu peak
for name in "${names[@]}"; do
	wall[$name]=$(median <<<"${times[$name]}")
	cpu[$name]=$(median <<<"${cpus[$name]}")
	peak[$name]=$(median <<<"${memories[$name]}")
done
for name in "${names[@]}"; do
	printf '  %-14s %9.3f %9s %11s %8s %8.3f %9s %11.0f %+8.0f KiB\n' "$name" "${wall[$name]}" \
		"$(ratio "${wall[$name]}" "${wall[floor]}")" "$(ratio "${wall[$name]}" "${wall[floor_syscall]}")" \
		"$(ratio "${wall[$name]}" "${wall[head]}")" "${cpu[$name]}" \
		"$(ratio "${cpu[$name]}" "${cpu[floor]}")" "${peak[$name]}" \
		"$(awk -v m="${peak[$name]}" -v k=$((size / 1024)) 'BEGIN { print m - k }')"
done
echo "  The C library's getrandom took $(ratio "${wall[floor]}" "${wall[floor_syscall]}") times the wall time of the"
echo "  system call, and $(ratio "${cpu[floor]}" "${cpu[floor_syscall]}") times its processor time."

# The key as text on a pipe: the same producer for every reader, the
# reader's peak memory measured.
hex=$work/key.hex
head -c $size /dev/urandom | xxd -p >"$hex"
pipe_names=(yrk_keygen)
[[ -z $other ]] || pipe_names+=(other)
pipe_names+=(cat xxd)
run_pipe() {
	local measure=(/usr/bin/time -f %M -o "$work/mem")
	case $1 in
	yrk_keygen) cat "$hex" | "${measure[@]}" "$tool" -o "$shm/k.bin" -k - ;;
	other) cat "$hex" | "${measure[@]}" "$other" -o "$shm/k.bin" -k - ;;
	cat) cat "$hex" | "${measure[@]}" cat >"$shm/k.bin" ;;
	xxd) cat "$hex" | "${measure[@]}" xxd -r -p >"$shm/k.bin" ;;
	esac
}
for name in "${pipe_names[@]}"; do
	run_pipe "$name"
	rm -f "$shm/k.bin"
done
declare -A pipe_times pipe_memories
for ((r = 0; r < rounds; r++)); do
	for ((i = 0; i < ${#pipe_names[@]}; i++)); do
		name=${pipe_names[(r + i) % ${#pipe_names[@]}]}
		start=$EPOCHREALTIME
		run_pipe "$name"
		end=$EPOCHREALTIME
		rm -f "$shm/k.bin"
		pipe_times[$name]+="$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.4f", b - a }') "
		pipe_memories[$name]+="$(cat "$work/mem") "
	done
done
echo
echo "64 MiB key as xxd -p text on a pipe (-k -; $rounds rounds, alternating; medians):"
printf '  %-32s %10s %10s %14s %12s\n' command "wall (s)" "vs cat" "peak (KiB)" "vs key size"
declare -A pipe_wall pipe_peak
for name in "${pipe_names[@]}"; do
	pipe_wall[$name]=$(median <<<"${pipe_times[$name]}")
	pipe_peak[$name]=$(median <<<"${pipe_memories[$name]}")
done
rows=("yrk_keygen:cat key.hex | yrk_keygen -k -")
[[ -z $other ]] || rows+=("other:cat key.hex | other -k -")
rows+=("cat:cat key.hex | cat > k.bin" "xxd:cat key.hex | xxd -r -p > k.bin")
for row in "${rows[@]}"; do
	name=${row%%:*}
	printf '  %-32s %10.3f %10s %14.0f %12s\n' "${row#*:}" "${pipe_wall[$name]}" \
		"$(ratio "${pipe_wall[$name]}" "${pipe_wall[cat]}")" "${pipe_peak[$name]}" \
		"$(ratio "${pipe_peak[$name]}" $((size / 1024)))"
done

wall_floor=$(ratio "${wall[yrk_keygen]}" "${wall[floor_syscall]}")
cpu_floor=$(ratio "${cpu[yrk_keygen]}" "${cpu[floor_syscall]}")
wall_head=$(ratio "${wall[yrk_keygen]}" "${wall[head]}")
count_floor=$(ratio "${counts[yrk_keygen]}" "${counts[floor]}")
excess=$(awk -v m="${peak[yrk_keygen]}" -v k=$((size / 1024)) 'BEGIN { print m - k }')
echo
echo "Targets for yrk_keygen, and whether this run met them:"
printf '  %-58s %-3s (%s)\n' \
	"64 MiB key: wall time within 1.10 of head -c and a sync" \
	"$(met "${wall[yrk_keygen]} <= 1.10 * ${wall[head]}")" "$wall_head" \
	"64 MiB key: wall time within 1.10 of floor_syscall" \
	"$(met "${wall[yrk_keygen]} <= 1.10 * ${wall[floor_syscall]}")" "$wall_floor" \
	"64 MiB key: processor time within 1.10 of floor_syscall" \
	"$(met "${cpu[yrk_keygen]} <= 1.10 * ${cpu[floor_syscall]}")" "$cpu_floor" \
	"default key: instructions within 1.10 of the floor" \
	"$(met "${counts[yrk_keygen]} <= 1.10 * ${counts[floor]}")" "$count_floor" \
	"default key: relative path within 1.01 of the absolute" \
	"$(met "${counts[yrk_keygen]} <= 1.01 * ${counts[absolute]}")" \
	"$(ratio "${counts[yrk_keygen]}" "${counts[absolute]}")" \
	"64 MiB key: peak memory at most the key size + 4096 KiB" \
	"$(met "$excess <= 4096")" "$(printf '%+.0f KiB' "$excess")" \
	"64 MiB key on a pipe: wall time no more than xxd -r -p's" \
	"$(met "${pipe_wall[yrk_keygen]} <= ${pipe_wall[xxd]}")" \
	"$(ratio "${pipe_wall[yrk_keygen]}" "${pipe_wall[xxd]}")" \
	"64 MiB key on a pipe: wall time within 2.00 of cat" \
	"$(met "${pipe_wall[yrk_keygen]} <= 2 * ${pipe_wall[cat]}")" \
	"$(ratio "${pipe_wall[yrk_keygen]}" "${pipe_wall[cat]}")" \
	"64 MiB key on a pipe: peak memory within 1.5 times the key" \
	"$(met "${pipe_peak[yrk_keygen]} <= 1.5 * $((size / 1024))")" \
	"$(ratio "${pipe_peak[yrk_keygen]}" $((size / 1024)))"
if [[ -n $other ]]; then
	printf '  %-58s %-3s (%s)\n' \
		"default key: imported functions at most the other's" \
		"$(met "$(imports "$tool") <= $(imports "$other")")" \
		"$(imports "$tool") against $(imports "$other")" \
		"default key: instructions within 1.01 of the other's" \
		"$(met "${counts[yrk_keygen]} <= 1.01 * ${counts[other]}")" \
		"$(ratio "${counts[yrk_keygen]}" "${counts[other]}")"
fi
