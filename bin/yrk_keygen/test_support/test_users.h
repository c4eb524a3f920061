// Test support: other users and a group for runs and attacks made as them.
// The kernel knows a user by number alone, so these need no account: no
// test adds one to the machine or leaves one behind. None is the overflow
// uid (65534), which the tool takes for no one it knows in a user
// namespace that leaves owners unmapped.
#ifndef TEST_USERS_H
#define TEST_USERS_H

#include <grp.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <vector>

// Members of the team, the folder owner who leads it, and a user outside it.
const uid_t member = 61011;
const uid_t colleague = 61012;
const uid_t lead = 61013;
const uid_t outsider = 61014;
const gid_t team = 61010;
// A second user and their group, outside the team, for the replacing and
// writing in place tests: the owner of files and folders the user's runs
// meet.
const uid_t second_user = 61001;
const gid_t second_group = 61000;

// The user's own group: the same number as the user.
inline gid_t own_group(uid_t user)
{
	return static_cast<gid_t>(user);
}

// Makes this process (a child) user's, in the team unless user is the
// outsider; exits with 124 when it cannot.
inline void become(uid_t user)
{
	gid_t groups[] = {team};
	bool in_team = user != outsider;
	if (setgroups(in_team ? 1 : 0, groups) != 0 || setgid(own_group(user)) != 0 ||
	    setuid(user) != 0)
		_exit(124);
}

// Runs action as user in a child process: true when it returned true.
inline bool as_user(uid_t user, const std::function<bool()> &action)
{
	pid_t pid = fork();
	if (pid == 0) {
		become(user);
		_exit(action() ? 0 : 1);
	}
	int status = 0;
	return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
	       WEXITSTATUS(status) == 0;
}

// The tests run where every uid is mapped, as in the machine's own user
// namespace: there the overflow uid is a real account's (nobody), and the
// tool takes it for one.
inline bool every_uid_mapped()
{
	std::ifstream map("/proc/self/uid_map");
	unsigned long long inside = 0, outside = 0, count = 0, mapped = 0;
	while (map >> inside >> outside >> count)
		mapped += count;
	return mapped == static_cast<uid_t>(-1);
}

// Makes the run the second user's, with none of root's supplementary
// groups left.
inline void become_second_user()
{
	if (setgroups(0, nullptr) != 0 || setgid(second_group) != 0 || setuid(second_user) != 0)
		_exit(124);
}

#endif
