// Test support: runs of the tool under strace, and where such a run has
// got to, read from /proc while strace holds it in a delayed system call
// (inject=CALL:delay_enter or delay_exit), so that a test acts once the run
// is there, however slowly a busy machine brings it. Root only, as tracing
// is: the tool makes itself non-dumpable.
//
// Each wait looks every 10 ms and is false when the run is not there after
// 30 seconds.
#ifndef TRACED_RUN_H
#define TRACED_RUN_H

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <string>
#include <sys/types.h>
#include <unistd.h>
#include <vector>

#include "capture_folder.h"
#include "run_tool.h"
#include "scratch_folder.h"

// Why the tool cannot be traced here, or "".
inline std::string tracing_unavailable()
{
	if (wrapped())
		return "the trace would show the wrapper's calls, not the tool's";
	if (system("command -v strace > /dev/null 2>&1") != 0)
		return "strace is not installed";
	if (geteuid() != 0)
		return "the tool makes itself non-dumpable: only root may trace it";
	return "";
}

// Why a test that traces the tool cannot run here: strace cannot trace it,
// or else probe, when given, says why not (asked only where strace can).
inline std::string why_not_traced(const std::function<std::string()> &probe = {})
{
	std::string why = tracing_unavailable();
	if (why.empty() && probe)
		why = probe();
	return why;
}

// The opening of a test that traces the tool: skips it, saying why, where
// why_not_traced() with the probe given (if any) says, and makes capture,
// a folder beside the scratch folder for the run's trace and standard
// error.
#define SKIP_UNLESS_TRACED(capture, ...)                                                           \
	if (std::string why_not = why_not_traced(__VA_ARGS__); !why_not.empty())                   \
		GTEST_SKIP() << why_not;                                                           \
	capture_folder capture;                                                                    \
	ASSERT_FALSE(capture.dir.empty())

// Starts the tool with args in folder under strace with strace_options;
// standard error to err_path. The leak checker cannot run under a tracer;
// every other run of a sanitized build checks for leaks.
inline pid_t start_traced(const std::string &folder, std::vector<std::string> strace_options,
			  const std::vector<std::string> &args, const std::string &err_path,
			  const std::function<void()> &child_setup = {})
{
	const char *options = getenv("ASAN_OPTIONS");
	std::string untraced_checks =
	    (options != nullptr ? std::string(options) + ":" : "") + "detect_leaks=0";
	std::vector<std::string> words = {"strace"};
	words.insert(words.end(), strace_options.begin(), strace_options.end());
	words.push_back(tool_path());
	words.insert(words.end(), args.begin(), args.end());
	return start(folder, words, err_path, both(child_setup, [untraced_checks] {
			     setenv("ASAN_OPTIONS", untraced_checks.c_str(), 1);
		     }));
}

// The same, waiting for the run: its status.
inline int run_traced(const std::string &folder, const std::vector<std::string> &strace_options,
		      const std::vector<std::string> &args, const std::string &err_path,
		      const std::function<void()> &child_setup = {})
{
	return wait_for(start_traced(folder, strace_options, args, err_path, child_setup));
}

// The process that the tracer started, or 0 while there is none.
inline pid_t traced_tool(pid_t tracer)
{
	for (const auto &process : list_folder("/proc")) {
		if (process.find_first_not_of("0123456789") != std::string::npos)
			continue;
		std::string stat = read_file("/proc/" + process + "/stat");
		// The state and the parent follow the name, which may hold
		// anything, a ')' too.
		size_t name_end = stat.rfind(')');
		char state = 0;
		int parent = 0;
		if (name_end != std::string::npos &&
		    sscanf(stat.c_str() + name_end + 1, " %c %d", &state, &parent) == 2 &&
		    parent == tracer)
			return static_cast<pid_t>(std::stol(process));
	}
	return 0;
}

// Waits until there is true of the run's folder in /proc.
inline bool wait_for_tool(pid_t tracer, const std::function<bool(const std::string &proc)> &there)
{
	for (int tries = 0; tries < 3000; tries++) {
		pid_t tool = traced_tool(tracer);
		if (tool > 0 && there("/proc/" + std::to_string(tool)))
			return true;
		usleep(10000);
	}
	return false;
}

// Waits until the run is stopped in system call number call.
inline bool wait_in_call(pid_t tracer, long call)
{
	return wait_for_tool(tracer, [call](const std::string &proc) {
		// "running", or the call's number and its arguments.
		std::string now = read_file(proc + "/syscall");
		return !now.empty() && now[0] >= '0' && now[0] <= '9' &&
		       std::strtol(now.c_str(), nullptr, 10) == call;
	});
}

// Waits until the run holds file open: for writing when writing is true,
// else in any way, O_PATH too.
inline bool wait_holding(pid_t tracer, const std::string &file, bool writing)
{
	char *real = realpath(file.c_str(), nullptr);
	if (real == nullptr)
		return false;
	std::string wanted = real;
	free(real);
	return wait_for_tool(tracer, [&](const std::string &proc) {
		for (const auto &fd : list_folder(proc + "/fd")) {
			char target[PATH_MAX];
			ssize_t n = readlink((proc + "/fd/" + fd).c_str(), target, sizeof target);
			if (n <= 0 || std::string(target, static_cast<size_t>(n)) != wanted)
				continue;
			if (!writing)
				return true;
			// "flags:" and the descriptor's flags in octal.
			std::string info = read_file(proc + "/fdinfo/" + fd);
			size_t at = info.find("flags:");
			if (at == std::string::npos)
				continue;
			long flags = std::strtol(info.c_str() + at + 6, nullptr, 8);
			int access = static_cast<int>(flags) & O_ACCMODE;
			if ((flags & O_PATH) == 0 && (access == O_WRONLY || access == O_RDWR))
				return true;
		}
		return false;
	});
}

#endif
