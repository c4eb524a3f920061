// Test support: the two kinds of successor a replacement makes, and how a
// run is made to use the named one.
#ifndef SUCCESSOR_KINDS_H
#define SUCCESSOR_KINDS_H

#include <cerrno>
#include <fcntl.h>
#include <functional>
#include <ostream>
#include <string>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include "run_tool.h"
#include "syscall_filter.h"

// Where the successor of the target is made before the rename: an unnamed
// file, or (where the filesystem has none) a hidden named one.
enum class successor { unnamed, named };

inline std::string successor_label(successor kind)
{
	return kind == successor::unnamed ? "unnamed_successor" : "named_successor";
}

inline void PrintTo(successor kind, std::ostream *os)
{
	*os << successor_label(kind);
}

// Why runs in folder cannot be made to use the named successor, or "".
inline std::string named_successor_unavailable(const std::string &folder)
{
	if (wrapped())
		return "the filter would also apply to the wrapper";
	if (filter_arch == 0)
		return "no seccomp architecture known for this machine";
	pid_t pid = fork();
	if (pid == 0) {
		refuse_unnamed_files();
		int fd = open(folder.c_str(), O_TMPFILE | O_WRONLY, 0600);
		_exit(fd < 0 && errno == EOPNOTSUPP ? 0 : 1);
	}
	int status = 0;
	if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
	    WEXITSTATUS(status) != 0)
		return "unnamed files cannot be refused by a system call filter here";
	return "";
}

inline std::function<void()> successor_setup(successor kind)
{
	if (kind == successor::named)
		return refuse_unnamed_files;
	return {};
}

#endif
