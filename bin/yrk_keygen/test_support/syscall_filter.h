// Test support: seccomp filters that make chosen system calls fail in a
// child before it runs the tool.
#ifndef SYSCALL_FILTER_H
#define SYSCALL_FILTER_H

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <endian.h>
#include <initializer_list>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

// A filter is written for one architecture's system call numbers; calls
// from another table would mean something else.
#if defined(__x86_64__)
inline const uint32_t filter_arch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
inline const uint32_t filter_arch = AUDIT_ARCH_AARCH64;
#elif defined(__i386__)
inline const uint32_t filter_arch = AUDIT_ARCH_I386;
#elif defined(__arm__) && __BYTE_ORDER == __LITTLE_ENDIAN
inline const uint32_t filter_arch = AUDIT_ARCH_ARM;
#elif defined(__s390x__)
inline const uint32_t filter_arch = AUDIT_ARCH_S390X;
#elif defined(__powerpc64__) && __BYTE_ORDER == __LITTLE_ENDIAN
inline const uint32_t filter_arch = AUDIT_ARCH_PPC64LE;
#elif defined(__powerpc64__)
inline const uint32_t filter_arch = AUDIT_ARCH_PPC64;
#elif defined(__riscv) && __riscv_xlen == 64
inline const uint32_t filter_arch = AUDIT_ARCH_RISCV64;
#else
inline const uint32_t filter_arch = 0;
#endif

// Where the low 32 bits of argument n lie: each argument is a 64-bit word in
// the machine's byte order, so on a big-endian machine they are its second
// half. Flags and small numbers live there on every machine.
inline constexpr uint32_t low_word_of_arg(size_t n)
{
	return static_cast<uint32_t>(offsetof(seccomp_data, args) + n * sizeof(uint64_t) +
				     (__BYTE_ORDER == __BIG_ENDIAN ? 4 : 0));
}

// Installs body in this process and the programs it runs, behind a check
// that kills any call from another architecture; exits 124 when it cannot.
inline void install_filter(std::initializer_list<sock_filter> body)
{
	std::vector<sock_filter> filter = {
	    BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
	    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, filter_arch, 1, 0),
	    BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
	};
	filter.insert(filter.end(), body);
	sock_fprog program = {static_cast<unsigned short>(filter.size()), filter.data()};
	if (filter_arch == 0 || prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
	    prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0)
		_exit(124);
}

// Makes every open of an unnamed file fail with EOPNOTSUPP in this process
// and the programs it runs, as on a filesystem without O_TMPFILE.
inline void refuse_unnamed_files()
{
	install_filter({
	    BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
	    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_openat, 0, 3),
	    // The flags' low word: O_TMPFILE lies within it.
	    BPF_STMT(BPF_LD | BPF_W | BPF_ABS, low_word_of_arg(2)),
	    BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, O_TMPFILE & ~O_DIRECTORY, 0, 1),
	    BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EOPNOTSUPP & SECCOMP_RET_DATA)),
	    BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
	});
}

// Makes every link of a descriptor by itself (linkat with AT_EMPTY_PATH)
// fail in this process and the programs it runs, as it does for a process
// the kernel does not let link a descriptor.
inline void refuse_descriptor_links()
{
	install_filter({
	    BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
	    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_linkat, 0, 3),
	    BPF_STMT(BPF_LD | BPF_W | BPF_ABS, low_word_of_arg(4)),
	    BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, AT_EMPTY_PATH, 0, 1),
	    BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (ENOENT & SECCOMP_RET_DATA)),
	    BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
	});
}

#endif
