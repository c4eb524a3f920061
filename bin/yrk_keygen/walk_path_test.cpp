// The walk on its own: each path a key file may not go to is refused for
// its own reason, and the paths it may go to lead where they say. Entries
// of other users are made with chown, so those cases need root; the tool's
// runs against other users' moves are in others_places_test.cpp.
#include <gtest/gtest.h>

#include <climits>
#include <fcntl.h>
#include <sched.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "kernel_proc.h"
#include "walk_path.h"
#include "scratch_folder.h"
#include "test_users.h"

namespace
{

const char *refusal_name(refusal why)
{
	switch (why) {
	case refusal::none:
		return "none";
	case refusal::bad_path:
		return "bad_path";
	case refusal::bad_name:
		return "bad_name";
	case refusal::no_file_name:
		return "no_file_name";
	case refusal::not_a_folder:
		return "not_a_folder";
	case refusal::unreachable:
		return "unreachable";
	case refusal::bad_link:
		return "bad_link";
	case refusal::too_many_links:
		return "too_many_links";
	case refusal::planted:
		return "planted";
	case refusal::second_name:
		return "second_name";
	case refusal::moved_in:
		return "moved_in";
	case refusal::mount_root:
		return "mount_root";
	case refusal::beyond_other_user:
		return "beyond_other_user";
	case refusal::climbs_to_other_user:
		return "climbs_to_other_user";
	case refusal::served_by_other_user:
		return "served_by_other_user";
	case refusal::entered_other_users_folder:
		return "entered_other_users_folder";
	}
	return "?";
}

// Walks path and gives back why it was refused, or none; what the walk
// holds open is closed again.
refusal walk(const std::string &path, path_end *end)
{
	*end = {};
	refusal why = walk_path(path.c_str(), end);
	if (why == refusal::none) {
		close(end->folder);
		if (end->pinned >= 0)
			close(end->pinned);
	}
	return why;
}

refusal walk(const std::string &path)
{
	path_end end {};
	return walk(path, &end);
}

class walk_path_alone : public scratch_folder
{};

// Each case names the path under the scratch folder and why it is refused.
struct refused_case {
	const char *path;
	refusal why;
};

TEST_F(walk_path_alone, each_refusal_has_its_reason)
{
	write_file(path("file"), "x", 0600);
	ASSERT_EQ(mkdir(path("sub").c_str(), 0700), 0);
	ASSERT_EQ(symlink("loop_b", path("loop_a").c_str()), 0);
	ASSERT_EQ(symlink("loop_a", path("loop_b").c_str()), 0);
	const refused_case cases[] = {
	    {"sub/", refusal::no_file_name},      {"sub", refusal::no_file_name},
	    {"sub/.", refusal::no_file_name},     {"sub/..", refusal::no_file_name},
	    {"file/", refusal::no_file_name},     {"file/k.bin", refusal::not_a_folder},
	    {"gone/k.bin", refusal::unreachable}, {"loop_a", refusal::too_many_links},
	};
	for (const auto &c : cases)
		EXPECT_STREQ(refusal_name(walk(path(c.path))), refusal_name(c.why)) << c.path;
	EXPECT_STREQ(refusal_name(walk("")), "no_file_name");
	EXPECT_STREQ(refusal_name(walk("/")), "no_file_name");
	EXPECT_STREQ(refusal_name(walk(path(std::string(NAME_MAX + 1, 'n')))), "bad_name");
	EXPECT_STREQ(refusal_name(walk(std::string(4 * PATH_MAX + 1, 'n'))), "bad_path");
}

TEST_F(walk_path_alone, links_whose_texts_do_not_fit_are_refused)
{
	// Each link leads to the next before a long tail of "./": the
	// tails pile up in front of what is left of the path until the next
	// text does not fit.
	std::string tail;
	for (int i = 0; i < 2000; i++)
		tail += "./";
	write_file(path("file"), "x", 0600);
	for (int i = 0; i < 6; i++) {
		std::string text = i == 5 ? "file" : "chain" + std::to_string(i + 1) + "/" + tail;
		ASSERT_EQ(symlink(text.c_str(), path("chain" + std::to_string(i)).c_str()), 0);
	}
	EXPECT_STREQ(refusal_name(walk(path("chain0"))), "bad_link");
	// The last link on its own leads to the file.
	EXPECT_STREQ(refusal_name(walk(path("chain5"))), "none");
}

TEST_F(walk_path_alone, allowed_paths_lead_where_they_say)
{
	write_file(path("file"), "x", 0600);
	ASSERT_EQ(symlink("file", path("link").c_str()), 0);
	ASSERT_EQ(mkdir(path("sub").c_str(), 0700), 0);
	struct stat file {};
	ASSERT_EQ(stat(path("file").c_str(), &file), 0);

	path_end end {};
	ASSERT_STREQ(refusal_name(walk(path("new.bin"), &end)), "none");
	EXPECT_FALSE(end.exists);
	EXPECT_STREQ(end.name, "new.bin");
	// The longest name a folder takes.
	std::string longest(NAME_MAX, 'n');
	ASSERT_STREQ(refusal_name(walk(path(longest), &end)), "none");
	EXPECT_EQ(end.name, longest);

	for (const char *name : {"file", "link", "./sub/../file"}) {
		ASSERT_STREQ(refusal_name(walk(path(name), &end)), "none") << name;
		EXPECT_TRUE(end.exists) << name;
		EXPECT_EQ(end.entry.st_ino, file.st_ino) << name;
		EXPECT_STREQ(end.name, "file") << name;
	}
}

// A relative path starts where the working folder is, found from the
// folder itself: one that was removed has no place under the root, and the
// path is refused rather than taken for one in a folder no one judged.
TEST_F(walk_path_alone, removed_working_folder_is_refused)
{
	ASSERT_EQ(mkdir(path("gone").c_str(), 0700), 0);
	int back = open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
	ASSERT_GE(back, 0);
	ASSERT_EQ(chdir(path("gone").c_str()), 0);
	ASSERT_EQ(rmdir(path("gone").c_str()), 0);
	refusal why = walk("k.bin");
	ASSERT_EQ(fchdir(back), 0);
	close(back);
	EXPECT_STREQ(refusal_name(why), "unreachable");
}

// Entries other users own, in folders others may write, and past another
// user's folder.
TEST_F(walk_path_alone, others_entries_are_refused_for_their_reason)
{
	if (geteuid() != 0)
		GTEST_SKIP() << "needs root: the entries belong to other users";
	// A team folder, sticky and not.
	for (const char *name : {"sticky", "open"}) {
		ASSERT_EQ(mkdir(path(name).c_str(), 0700), 0);
		ASSERT_EQ(chmod(path(name).c_str(), std::string(name) == "sticky" ? 01777 : 0777),
			  0);
	}
	write_file(path("sticky/members"), "x", 0644);
	ASSERT_EQ(chown(path("sticky/members").c_str(), member, team), 0);
	write_file(path("sticky/own"), "x", 0600);
	ASSERT_EQ(link(path("sticky/own").c_str(), path("sticky/second").c_str()), 0);
	ASSERT_EQ(mkfifo(path("open/fifo").c_str(), 0600), 0);
	// A folder of the user's in the open one: what it holds may have been
	// moved in with it.
	ASSERT_EQ(mkdir(path("open/mine").c_str(), 0700), 0);
	ASSERT_EQ(mkfifo(path("open/mine/fifo").c_str(), 0600), 0);
	ASSERT_EQ(symlink("../../sticky/own", path("open/mine/link").c_str()), 0);
	// Another user's folder, which root may pass, holding an outsider's
	// file.
	ASSERT_EQ(mkdir(path("members_own").c_str(), 0755), 0);
	ASSERT_EQ(chown(path("members_own").c_str(), member, team), 0);
	write_file(path("members_own/outsiders"), "x", 0644);
	ASSERT_EQ(chown(path("members_own/outsiders").c_str(), outsider, outsider), 0);

	const refused_case cases[] = {
	    {"sticky/members", refusal::planted},
	    {"sticky/second", refusal::second_name},
	    {"open/fifo", refusal::moved_in},
	    {"open/mine/fifo", refusal::moved_in},
	    {"open/mine/link", refusal::moved_in},
	    {"members_own/outsiders", refusal::beyond_other_user},
	};
	for (const auto &c : cases)
		EXPECT_STREQ(refusal_name(walk(path(c.path))), refusal_name(c.why)) << c.path;
	// What the user may do there still works.
	EXPECT_STREQ(refusal_name(walk(path("sticky/new.bin"))), "none");
	EXPECT_STREQ(refusal_name(walk(path("members_own/new.bin"))), "none");
	path_end end {};
	ASSERT_STREQ(refusal_name(walk(path("open/mine/new.bin"), &end)), "none");
	EXPECT_TRUE(end.fresh_only);

	// Working in a folder of root's inside the member's: a relative path
	// is judged as its absolute path, which comes down into root's folder
	// past the member's; from above, through the member's own folder, ".."
	// back to it is no surprise.
	ASSERT_EQ(mkdir(path("members_own/roots").c_str(), 0755), 0);
	ASSERT_EQ(mkdir(path("members_own/sub").c_str(), 0755), 0);
	ASSERT_EQ(chown(path("members_own/sub").c_str(), member, team), 0);
	int back = open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
	ASSERT_GE(back, 0);
	ASSERT_EQ(chdir(path("members_own/roots").c_str()), 0);
	refusal up = walk("../new.bin");
	refusal through = walk(path("members_own/sub/../new.bin"));
	// In the member's own folder, where its absolute path may make a new
	// file, a relative path may not: the member may have moved the folder
	// there with the user in it.
	ASSERT_EQ(chdir(path("members_own").c_str()), 0);
	refusal in_theirs = walk("new.bin");
	ASSERT_EQ(fchdir(back), 0);
	close(back);
	EXPECT_STREQ(refusal_name(up), "beyond_other_user");
	EXPECT_STREQ(refusal_name(through), "none");
	EXPECT_STREQ(refusal_name(in_theirs), "entered_other_users_folder");
}

// The overflow uid and a tree of it: "unmapped" and its file "key" are
// that uid's, "unmapped/work" root's.
uid_t overflow_tree(const std::string &top)
{
	std::string text = read_file("/proc/sys/kernel/overflowuid");
	uid_t unknown = text.empty() ? 65534 : static_cast<uid_t>(std::stoul(text));
	EXPECT_EQ(mkdir((top + "/unmapped").c_str(), 0755), 0);
	EXPECT_EQ(chown((top + "/unmapped").c_str(), unknown, unknown), 0);
	EXPECT_EQ(mkdir((top + "/unmapped/work").c_str(), 0755), 0);
	write_file(top + "/unmapped/key", "x", 0666);
	EXPECT_EQ(chown((top + "/unmapped/key").c_str(), unknown, unknown), 0);
	return unknown;
}

// What the walks of the overflow tree find: ".." from its work folder to
// its key, and the path down and back up to it, with what its end is.
std::string overflow_walks(const std::string &top)
{
	int back = open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
	if (back < 0 || chdir((top + "/unmapped/work").c_str()) != 0)
		return "cannot go to the work folder";
	refusal up = walk("../key");
	if (fchdir(back) != 0)
		return "cannot go back";
	close(back);
	path_end end {};
	refusal through = walk(top + "/unmapped/work/../key", &end);
	return std::string(refusal_name(up)) + ", " + refusal_name(through) +
	       (end.exists ? ", exists" : "") + (end.fresh_only ? ", fresh only" : "");
}

// The overflow uid stands for every owner a user namespace does not map,
// so it may be anyone: a folder that shows it is climbed to only back the
// way the path came down (from the working folder too, which the path came
// down to from the root), and a file that shows it is not written in place.
// Run in a user namespace that maps root alone, as `unshare -r` makes, in
// which the tree's owner is unmapped.
TEST_F(walk_path_alone, overflow_owners_are_no_one)
{
	if (geteuid() != 0)
		GTEST_SKIP() << "needs root: the entries belong to the overflow uid";
	overflow_tree(dir);
	int out[2];
	ASSERT_EQ(pipe(out), 0);
	pid_t pid = fork();
	if (pid == 0) {
		close(out[0]);
		int map = -1;
		if (unshare(CLONE_NEWUSER) != 0 ||
		    (map = open("/proc/self/uid_map", O_WRONLY | O_CLOEXEC)) < 0 ||
		    write(map, "0 0 1\n", 6) != 6)
			_exit(125);
		std::string seen = overflow_walks(dir);
		bool told =
		    write(out[1], seen.data(), seen.size()) == static_cast<ssize_t>(seen.size());
		_exit(told ? 0 : 1);
	}
	close(out[1]);
	char text[256] = {};
	ssize_t got = read(out[0], text, sizeof text - 1);
	close(out[0]);
	int status = 0;
	ASSERT_EQ(waitpid(pid, &status, 0), pid);
	if (WIFEXITED(status) && WEXITSTATUS(status) == 125)
		GTEST_SKIP() << "no user namespace can be made here";
	ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
	EXPECT_EQ(std::string(text, got > 0 ? static_cast<size_t>(got) : 0),
		  "none, none, exists, fresh only");
}

// In the machine's own user namespace the overflow uid is a real account
// (nobody), another user like any other: a path does not go from its
// folder into root's, the working folder's included, and its file in its
// own folder is written as any other user's.
TEST_F(walk_path_alone, overflow_uid_is_an_account_where_every_uid_is_mapped)
{
	if (geteuid() != 0)
		GTEST_SKIP() << "needs root: the entries belong to the overflow uid";
	if (!every_uid_mapped())
		GTEST_SKIP() << "the tests run in a user namespace that leaves owners unmapped";
	int map = open_kernel_proc("/proc/self/uid_map", O_RDONLY);
	if (map < 0)
		GTEST_SKIP() << "the kernel's own /proc cannot be told apart here (no mount IDs "
				"from statx, as under qemu-user): the overflow uid stays no one";
	close(map);
	overflow_tree(dir);
	EXPECT_EQ(overflow_walks(dir), "beyond_other_user, beyond_other_user");
	path_end end {};
	ASSERT_STREQ(refusal_name(walk(path("unmapped/key"), &end)), "none");
	EXPECT_TRUE(end.exists);
	EXPECT_FALSE(end.fresh_only);
}

} // namespace
