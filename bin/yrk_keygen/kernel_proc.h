// The kernel's own files in /proc (kernel_proc.cpp): open_kernel_proc()
// opens one only when it is the kernel's own at that name.
#ifndef KERNEL_PROC_H
#define KERNEL_PROC_H

// A descriptor of the file at path, under /proc, opened with flags (and
// O_CLOEXEC); -1 when it cannot be opened or is not the kernel's own there.
int open_kernel_proc(const char *path, int flags);

#endif
