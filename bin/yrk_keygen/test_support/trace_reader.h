// Test support: the system calls of a run, read from an strace log.
#ifndef TRACE_READER_H
#define TRACE_READER_H

#include <gtest/gtest.h>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstddef>
#include <cstring>
#include <fstream>
#include <functional>
#include <grp.h>
#include <iostream>
#include <map>
#include <optional>
#include <random>
#include <sched.h>
#include <sstream>
#include <string>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/xattr.h>
#include <tuple>
#include <vector>

// The order of the system calls that make the key file durable, read from
// a trace of the run.
struct traced_call {
	std::string name;
	std::vector<std::string> args;
	long result;
};

// Splits the arguments strace shows for a call at the commas between them,
// not those within a quoted string, a set or a structure.
inline std::vector<std::string> split_args(const std::string &text)
{
	std::vector<std::string> args;
	std::string arg;
	int depth = 0;
	bool quoted = false;
	for (size_t i = 0; i < text.size(); i++) {
		char c = text[i];
		if (quoted && c == '\\' && i + 1 < text.size()) {
			arg += c;
			arg += text[++i];
			continue;
		}
		if (c == '"')
			quoted = !quoted;
		else if (!quoted && (c == '[' || c == '{' || c == '('))
			depth++;
		else if (!quoted && (c == ']' || c == '}' || c == ')'))
			depth--;
		if (!quoted && depth == 0 && c == ',') {
			args.push_back(arg);
			arg.clear();
			if (i + 1 < text.size() && text[i + 1] == ' ')
				i++;
			continue;
		}
		arg += c;
	}
	if (!arg.empty() || !args.empty())
		args.push_back(arg);
	return args;
}

// Reads the lines "name(args) = result" of a trace, where strace may pad
// before the "="; other lines are skipped.
inline std::vector<traced_call> read_trace(const std::string &path)
{
	std::vector<traced_call> calls;
	std::ifstream in(path);
	for (std::string line; std::getline(in, line);) {
		size_t equals = line.rfind(" = ");
		size_t open = line.find('(');
		if (equals == std::string::npos || open == std::string::npos || open > equals)
			continue;
		size_t close = line.find_last_not_of(' ', equals);
		if (line[close] != ')')
			continue;
		char *end = nullptr;
		const char *result = line.c_str() + equals + 3;
		long value = strtol(result, &end, 10);
		if (end == result)
			continue;
		calls.push_back({line.substr(0, open),
				 split_args(line.substr(open + 1, close - open - 1)), value});
	}
	return calls;
}

// The argument at index of a call, or "" when it has fewer.
inline std::string arg(const traced_call &c, size_t index)
{
	return index < c.args.size() ? c.args[index] : "";
}

inline bool starts(const std::string &text, const std::string &prefix)
{
	return text.compare(0, prefix.size(), prefix) == 0;
}

// A call that opens a file, under any of the names the C library may use
// for it: the path's folder (AT_FDCWD for open), the path and the flags.
struct traced_open {
	std::string folder, file, flags;
};
inline std::optional<traced_open> opens(const traced_call &c)
{
	if (c.name == "open")
		return traced_open {"AT_FDCWD", arg(c, 0), arg(c, 1)};
	if (c.name == "creat")
		return traced_open {"AT_FDCWD", arg(c, 0), "O_WRONLY|O_CREAT|O_TRUNC"};
	if (c.name == "openat" || c.name == "openat2")
		return traced_open {arg(c, 0), arg(c, 1), arg(c, 2)};
	return std::nullopt;
}

// The first call that opens file ("k.bin", as the run names it) with flag
// among its flags: its name and how many calls of that name the trace
// holds up to it, as strace's inject=NAME:...:when=N counts; an empty name
// where no call does.
struct call_place {
	std::string name;
	int nth = 0;
};
inline call_place first_open(const std::string &trace, const std::string &file,
			     const std::string &flag)
{
	std::map<std::string, int> seen;
	for (const auto &c : read_trace(trace)) {
		int nth = ++seen[c.name];
		auto opened = opens(c);
		if (opened && opened->file == "\"" + file + "\"" &&
		    opened->flags.find(flag) != std::string::npos)
			return {c.name, nth};
	}
	return {};
}

// strace's injection that holds that call for a second, on its way in
// ("delay_enter") or out ("delay_exit").
inline std::string held_a_second(const call_place &call, const std::string &way)
{
	return "inject=" + call.name + ":" + way + "=1000000:when=" + std::to_string(call.nth);
}

#endif
