// Where the key file goes: a table of targets (files, links, folders others
// may write, other users' entries, busy and odd files) with what becomes of
// each, FIFOs in their places, and targets swapped or moved under a run.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <grp.h>
#include <iostream>
#include <optional>
#include <random>
#include <sched.h>
#include <sstream>
#include <string>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <tuple>
#include <vector>

#include "target_setup.h"
#include "trace_reader.h"
#include "private_mounts.h"
#include "folder_facts.h"
#include "successor_kinds.h"
#include "capture_folder.h"
#include "filesystem_probes.h"
#include "traced_run.h"

namespace
{

// Waits until some process holds file open, as the run holds the entry it
// checked until its open.
bool held_open(const std::string &file)
{
	char *real = realpath(file.c_str(), nullptr);
	if (real == nullptr)
		return false;
	std::string wanted = real;
	free(real);
	for (int tries = 0; tries < 2000; tries++) {
		for (const auto &process : list_folder("/proc")) {
			if (process.find_first_not_of("0123456789") != std::string::npos)
				continue;
			std::string fds = "/proc/" + process + "/fd";
			for (const auto &fd : list_folder(fds)) {
				char target[PATH_MAX];
				ssize_t n =
				    readlink((fds + "/" + fd).c_str(), target, sizeof target);
				if (n > 0 && std::string(target, static_cast<size_t>(n)) == wanted)
					return true;
			}
		}
		usleep(10000);
	}
	return false;
}

// Who makes the run: the test's own user, or nobody where the tests run as
// root.
enum class by : unsigned char { self, nobody };

// A row: what is asked and what becomes of it on its first line, the
// entries made before the run on its second, and where the run works where
// that is not the scratch folder.
struct target_case {
	const char *name;
	needs need;
	by runs;
	std::string output; // "@" stands for the scratch folder
	outcome result;
	std::string written; // the entry that holds the key afterwards
	std::vector<entry> made;
	std::string cwd = {}; // where the run works, under the scratch folder
};

// clang-format off
const target_case target_cases[] = {
    // Replaced: the old file's owner, group and mode carried over, links
    // kept, the new file in the folder of the file the links lead to.
    {"regular_file", needs::nothing, by::self, "k.bin", outcome::replaced, "k.bin",
     {file("k.bin", 0640)}},
    {"new_file", needs::nothing, by::self, "new.bin", outcome::replaced, "new.bin",
     {}},
    {"absolute_path", needs::nothing, by::self, "@/k.bin", outcome::replaced, "k.bin",
     {file("k.bin", 0604)}},
    {"link_to_file", needs::nothing, by::self, "link", outcome::replaced, "target",
     {file("target", 0640), link_at("link", "target")}},
    {"absolute_link", needs::nothing, by::self, "link", outcome::replaced, "target",
     {file("target", 0640), link_at("link", "@/target")}},
    {"relative_link_into_subfolder", needs::nothing, by::self, "link", outcome::replaced, "sub/target",
     {folder("sub"), file("sub/target", 0640), link_at("link", "sub/target")}},
    {"link_in_subfolder_pointing_up", needs::nothing, by::self, "sub/link", outcome::replaced, "target",
     {folder("sub"), file("target", 0640), link_at("sub/link", "../target")}},
    {"chain_of_links", needs::nothing, by::self, "a", outcome::replaced, "target",
     {folder("sub"), file("target", 0640), link_at("a", "b"), link_at("b", "sub/c"), link_at("sub/c", "../target")}},
    {"link_through_linked_folder", needs::nothing, by::self, "linked/k.bin", outcome::replaced, "sub/k.bin",
     {folder("sub"), file("sub/k.bin", 0640), link_at("linked", "sub")}},
    {"dangling_link", needs::nothing, by::self, "link", outcome::replaced, "new.bin",
     {link_at("link", "new.bin")}},
    {"dangling_link_into_subfolder", needs::nothing, by::self, "link", outcome::replaced, "sub/new.bin",
     {folder("sub"), link_at("link", "sub/new.bin")}},
    {"dangling_chain_of_links", needs::nothing, by::self, "a", outcome::replaced, "new.bin",
     {link_at("a", "b"), link_at("b", "@/new.bin")}},
    {"other_owner_and_group", needs::root, by::self, "k.bin", outcome::replaced, "k.bin",
     {file("k.bin", 0640, them)}},
    {"special_mode_bits", needs::root, by::self, "k.bin", outcome::replaced, "k.bin",
     {file("k.bin", 07640, them)}},
    {"no_permission_bits", needs::root, by::self, "k.bin", outcome::replaced, "k.bin",
     {file("k.bin", 0)}},
    {"file_group_in_setgid_folder", needs::root, by::self, "sub/k.bin", outcome::replaced, "sub/k.bin",
     {folder("sub", 02755, root_team), file("sub/k.bin", 0644, roots)}},
    {"own_file_as_nobody", needs::root, by::nobody, "k.bin", outcome::replaced, "k.bin",
     {scratch(0777), file("k.bin", 0600, runner)}},
    {"new_file_as_nobody", needs::root, by::nobody, "new.bin", outcome::replaced, "new.bin",
     {scratch(0777)}},
    // A drop folder: the user may create and rename files in it but not
    // list it.
    {"folder_searchable_not_readable", needs::root, by::nobody, "sub/k.bin", outcome::replaced, "sub/k.bin",
     {scratch(0755), folder("sub"), file("sub/k.bin", 0600, runner), mode_of("sub", 0300, runner)}},
    {"new_file_in_folder_searchable_not_readable", needs::root, by::nobody, "sub/new.bin", outcome::replaced, "sub/new.bin",
     {scratch(0755), folder("sub", 0300, runner)}},

    // What goes with the inode is carried over to the successor.
    {"access_control_list", needs::acls, by::self, "k.bin", outcome::replaced, "k.bin",
     {file("k.bin", 0640), with(made::acl, "k.bin", "u:65534:r")}},
    {"user_attribute", needs::attributes, by::self, "k.bin", outcome::replaced, "k.bin",
     {file("k.bin", 0640), with(made::attribute, "k.bin")}},
    {"inode_flag", needs::attributes, by::self, "k.bin", outcome::replaced, "k.bin",
     {file("k.bin", 0640), with(made::no_dump, "k.bin")}},
    // A file made in a folder with a default list, or one whose inode
    // flags pass to new files, is replaced like any other.
    {"file_made_in_folder_with_default_acl", needs::acls, by::self, "sub/k.bin", outcome::replaced, "sub/k.bin",
     {folder("sub"), with(made::default_acl, "sub", "u:65534:r"), file("sub/k.bin", 0640), with(made::has_attributes, "sub/k.bin")}},
    {"inode_flag_from_folder", needs::attributes, by::self, "sub/k.bin", outcome::replaced, "sub/k.bin",
     {folder("sub"), with(made::no_dump, "sub"), file("sub/k.bin", 0640)}},
    // The folder's default list would give the successor entries that
    // the old file never had; they are dropped.
    {"folder_with_default_acl", needs::acls, by::self, "sub/k.bin", outcome::replaced, "sub/k.bin",
     {folder("sub"), file("sub/k.bin", 0640), with(made::default_acl, "sub", "u:65534:r")}},

    // Written in place: the same inode, every name of it shows the key.
    {"hard_link", needs::nothing, by::self, "k.bin", outcome::in_place, "k.bin",
     {file("k.bin", 0640), second_name("other.bin", "k.bin")}},
    {"link_to_hard_linked_file", needs::nothing, by::self, "link", outcome::in_place, "sub/k.bin",
     {folder("sub"), file("sub/k.bin", 0640), second_name("other.bin", "sub/k.bin"), link_at("link", "sub/k.bin")}},
    // The system drops a set-group-ID bit that nobody sets on a file of a
    // group nobody is not in.
    {"set_group_id_not_carried_over", needs::root, by::nobody, "own/k.bin", outcome::in_place, "own/k.bin",
     {scratch(0755), folder("own", 0755, runner), file("own/k.bin", 02660, {second_user, 1})}},
    {"owner_not_carried_over", needs::root, by::nobody, "own/k.bin", outcome::in_place, "own/k.bin",
     {scratch(0755), folder("own", 0755, runner), file("own/k.bin", 0666)}},
    {"group_not_carried_over", needs::root, by::nobody, "own/k.bin", outcome::in_place, "own/k.bin",
     {scratch(0755), folder("own", 0755, runner), file("own/k.bin", 0660, {second_user, 0})}},
    // Without root the test's own user makes the run: a folder of its own
    // without write permission stops it just as well.
    {"folder_not_writable", needs::nothing, by::nobody, "sub/k.bin", outcome::in_place, "sub/k.bin",
     {scratch(0755), folder("sub"), file("sub/k.bin", 0666), mode_of("sub", 0555)}},
    {"device", needs::devices, by::self, "null", outcome::in_place, "null",
     {with(made::null_device, "null")}},
    // rename gives EBUSY for a mount point.
    {"busy_target", needs::mounts, by::self, "k.bin", outcome::in_place, "k.bin",
     {file("k.bin", 0640), with(made::bound, "k.bin", "source.bin")}},

    // Refused: a file the user may not write is never replaced, even in a
    // folder where the user may create files.
    {"read_only_file", needs::nothing, by::nobody, "k.bin", outcome::refused, "",
     {scratch(0777), file("k.bin", 0444, runner)}},
    {"read_only_file_through_link", needs::nothing, by::nobody, "link", outcome::refused, "",
     {scratch(0777), file("k.bin", 0444, runner), link_at("link", "k.bin")}},
    {"socket", needs::nothing, by::self, "k.sock", outcome::refused, "",
     {with(made::unix_socket, "k.sock")}},
    {"dangling_link_into_missing_folder", needs::nothing, by::self, "link", outcome::refused, "",
     {link_at("link", "missing/k.bin")}},

    // In a sticky folder that others may write, as /tmp, anyone may plant
    // an entry: what belongs neither to the runner nor to the folder's
    // owner is neither written nor followed, whatever fs.protected_* say
    // and for root too. Root runs; nobody, a second real user, plants.
    {"planted_file_in_sticky_folder", needs::root, by::self, "k.bin", outcome::refused, "",
     {scratch(01777), file("k.bin", 0666, them)}},
    {"planted_file_through_own_link", needs::root, by::self, "link", outcome::refused, "",
     {folder("tmp", 01777), file("tmp/k.bin", 0666, them), link_at("link", "tmp/k.bin")}},
    {"planted_link_to_own_file", needs::root, by::self, "k.bin", outcome::refused, "",
     {scratch(01777), file("mine.bin", 0600), link_at("k.bin", "mine.bin", them)}},
    {"planted_link_into_their_folder", needs::root, by::self, "tmp/k.bin", outcome::refused, "",
     {folder("theirs", 0777, them), folder("tmp", 01777), link_at("tmp/k.bin", "../theirs/k.bin", them)}},
    {"planted_link_behind_own_link", needs::root, by::self, "link", outcome::refused, "",
     {folder("tmp", 01777), file("mine.bin", 0600), link_at("tmp/k.bin", "../mine.bin", them), link_at("link", "tmp/k.bin")}},
    {"planted_link_as_folder", needs::root, by::self, "tmp/keys/k.bin", outcome::refused, "",
     {folder("theirs", 0777, them), file("theirs/k.bin", 0666, them), folder("tmp", 01777), link_at("tmp/keys", "../theirs", them)}},
    {"planted_link_to_standard_output", needs::root, by::self, "tmp/k.bin", outcome::refused, "",
     {folder("tmp", 01777), link_at("tmp/k.bin", "/dev/stdout", them)}},
    // A second name another user may have made for a file of the runner.
    {"hard_link_in_sticky_folder", needs::root, by::self, "tmp/k.bin", outcome::refused, "",
     {folder("tmp", 01777), file("notes.txt", 0666), second_name("tmp/k.bin", "notes.txt")}},
    // A second name of root's own link, which anyone may make where
    // fs.protected_hardlinks is 0.
    {"hard_linked_link_in_sticky_folder", needs::root, by::self, "tmp/k.bin", outcome::refused, "",
     {file("mine.bin", 0644), link_at("mine.link", "@/mine.bin"), folder("tmp", 01777), second_name("tmp/k.bin", "mine.link")}},
    // As nobody, against a third user's file.
    {"planted_file_as_nobody", needs::root, by::nobody, "k.bin", outcome::refused, "",
     {scratch(01777), file("k.bin", 0666, third)}},
    // A link at the key's name there, the folder owner's or the runner's
    // own, may have been moved in by anyone who may write the folder: it
    // is not followed. The runner's own file there is replaced (by a new
    // private file, as others_places_test checks); folders others may not
    // write are trusted as before.
    {"link_of_sticky_folders_owner", needs::root, by::self, "tmp/k.bin", outcome::refused, "",
     {folder("tmp", 01777, them), file("tmp/target", 0640, them), link_at("tmp/k.bin", "target", them)}},
    {"own_link_in_sticky_folder", needs::nothing, by::self, "tmp/link", outcome::refused, "",
     {folder("tmp", 01777), file("tmp/k.bin", 0600), link_at("tmp/link", "k.bin")}},
    {"own_file_in_sticky_folder", needs::nothing, by::self, "tmp/k.bin", outcome::replaced, "tmp/k.bin",
     {folder("tmp", 01777), file("tmp/k.bin", 0600)}},
    // Nor is the root of another mount there, which shows whatever owner
    // its maker chose.
    {"mount_in_sticky_folder", needs::mounts, by::self, "tmp/mnt/k.bin", outcome::refused, "",
     {folder("tmp", 01777), folder("tmp/mnt"), with(made::bound, "tmp/mnt", "source")}},
    {"working_folder_a_mount_in_sticky_folder", needs::mounts, by::self, "k.bin", outcome::refused, "",
     {folder("tmp", 01777), folder("tmp/mnt"), with(made::bound, "tmp/mnt", "source")}, "tmp/mnt"},
    {"other_users_file_in_sticky_folder_others_cannot_write", needs::root, by::self, "tmp/k.bin", outcome::replaced, "tmp/k.bin",
     {folder("tmp", 01755), file("tmp/k.bin", 0640, them)}},

    // Anywhere on the path, not only in sticky folders: in a folder others
    // may write, what belongs neither to the runner nor to the folder's
    // owner may have been planted, folders included; and once the path
    // passes a link or folder of another user than root and the runner, it
    // leads on only to that user's own entries or to a file of the
    // runner's own with one link. Root runs; nobody plants; 65533 is a
    // third user.
    {"their_folder_in_sticky_folder_link_to_root_file", needs::root, by::self, "tmp/work/k.bin", outcome::refused, "",
     {file("mine.bin", 0600), folder("tmp", 01777), folder("tmp/work", 0755, them), link_at("tmp/work/k.bin", "@/mine.bin", them)}},
    {"their_folder_in_sticky_folder_their_file", needs::root, by::self, "tmp/work/k.bin", outcome::refused, "",
     {folder("tmp", 01777), folder("tmp/work", 0755, them), file("tmp/work/k.bin", 0644, them)}},
    {"their_link_in_their_folder_to_root_file", needs::root, by::self, "theirs/k.bin", outcome::refused, "",
     {file("mine.bin", 0600), folder("theirs", 0755, them), link_at("theirs/k.bin", "@/mine.bin", them)}},
    {"their_relative_link_up_to_root_file", needs::root, by::self, "theirs/k.bin", outcome::refused, "",
     {file("mine.bin", 0600), folder("theirs", 0755, them), link_at("theirs/k.bin", "../mine.bin", them)}},
    {"their_dangling_link_into_root_folder", needs::root, by::self, "theirs/k.bin", outcome::refused, "",
     {folder("etc"), folder("theirs", 0755, them), link_at("theirs/k.bin", "@/etc/new.bin", them)}},
    {"their_link_to_third_users_file", needs::root, by::self, "theirs/k.bin", outcome::refused, "",
     {folder("third", 0755, third), file("third/k.bin", 0644, third), folder("theirs", 0755, them), link_at("theirs/k.bin", "../third/k.bin", them)}},
    // Made by root here; where fs.protected_hardlinks is 0 the other user
    // can make it alike.
    {"their_hard_link_to_root_file", needs::root, by::self, "theirs/k.bin", outcome::refused, "",
     {file("mine.bin", 0600), folder("theirs", 0755, them), second_name("theirs/k.bin", "mine.bin")}},
    {"members_link_in_group_sticky_folder", needs::root, by::self, "team/k.bin", outcome::refused, "",
     {file("mine.bin", 0600), folder("team", 01770, root_team), link_at("team/k.bin", "../mine.bin", them)}},
    {"their_link_in_world_writable_folder", needs::root, by::self, "drop/k.bin", outcome::refused, "",
     {file("mine.bin", 0600), folder("drop", 0777), link_at("drop/k.bin", "../mine.bin", them)}},
    {"their_file_in_world_writable_folder", needs::root, by::self, "drop/k.bin", outcome::refused, "",
     {folder("drop", 0777), file("drop/k.bin", 0644, them)}},
    // A user, not root, in a group folder: another member's file.
    {"members_file_in_group_folder_as_nobody", needs::root, by::nobody, "team/k.bin", outcome::refused, "",
     {scratch(0755), folder("team", 02775, root_team), file("team/k.bin", 0666, {65533, second_group})}},
    // An absolute link starts again from the root folder, which their link
    // may not lead to: root names the user's file itself instead.
    {"root_through_users_own_absolute_link", needs::root, by::self, "home/link", outcome::refused, "",
     {folder("home", 0755, them), file("home/k.bin", 0600, them), link_at("home/link", "@/home/k.bin", them)}},

    // What careful users do keeps working under those rules.
    {"root_rotates_services_key", needs::root, by::self, "etc/svc/key.bin", outcome::replaced, "etc/svc/key.bin",
     {folder("etc"), folder("etc/svc"), file("etc/svc/key.bin", 0640, them)}},
    {"root_new_file_in_users_folder", needs::root, by::self, "home/new.bin", outcome::replaced, "home/new.bin",
     {folder("home", 0700, them)}},
    {"root_replaces_users_file", needs::root, by::self, "home/k.bin", outcome::replaced, "home/k.bin",
     {folder("home", 0755, them), file("home/k.bin", 0600, them)}},
    {"root_rotates_own_file_in_users_folder", needs::root, by::self, "home/k.bin", outcome::replaced, "home/k.bin",
     {folder("home", 0755, them), file("home/k.bin", 0600)}},
    {"root_through_users_own_relative_link", needs::root, by::self, "home/link", outcome::replaced, "home/keys/k.bin",
     {folder("home", 0755, them), folder("home/keys", 0700, them), file("home/keys/k.bin", 0600, them), link_at("home/link", "keys/k.bin", them)}},
    {"roots_link_to_users_file", needs::root, by::self, "alternative", outcome::replaced, "home/k.bin",
     {folder("home", 0755, them), file("home/k.bin", 0600, them), link_at("alternative", "@/home/k.bin")}},
    {"users_own_links_as_nobody", needs::root, by::nobody, "home/absolute", outcome::replaced, "home/k.bin",
     {scratch(0755), folder("home", 0755, them), file("home/k.bin", 0600, them), link_at("home/relative", "k.bin", them), link_at("home/absolute", "@/home/relative", them)}},
    {"own_file_in_group_folder_as_nobody", needs::root, by::nobody, "team/k.bin", outcome::replaced, "team/k.bin",
     {scratch(0755), folder("team", 02775, root_team), file("team/k.bin", 0600, them)}},
    {"new_file_in_group_folder_as_nobody", needs::root, by::nobody, "team/new.bin", outcome::replaced, "team/new.bin",
     {scratch(0755), folder("team", 02775, root_team)}},

    // A link whose text, joined to its folder's path, is longer than any
    // path may be: followed on descriptors all the same.
    {"link_longer_than_a_path_when_joined", needs::nothing, by::self, repeated("./", 1600) + "link", outcome::replaced, "k.bin",
     {file("k.bin", 0640), link_at("link", repeated("./", 500) + "k.bin")}},
};
// clang-format on

void PrintTo(const target_case &c, std::ostream *os)
{
	*os << c.name;
}

class replace_target : public private_mounts,
		       public testing::WithParamInterface<std::tuple<target_case, successor>>
{
protected:
	// Why the case cannot run here, or "".
	std::string unavailable(needs need)
	{
		switch (need) {
		case needs::nothing:
			return "";
		case needs::root:
			return geteuid() == 0 ? "" : "needs root to give files other owners";
		case needs::acls:
			return acls_unavailable(dir);
		case needs::attributes:
			return attributes_unavailable(dir);
		case needs::devices:
			return devices_unavailable(dir);
		case needs::mounts:
			return enter_private_mounts();
		}
		return "unknown need";
	}
};

TEST_P(replace_target, key_file_reaches_the_right_file_whole)
{
	const auto &[c, kind] = GetParam();
	std::string why = unavailable(c.need);
	if (why.empty() && kind == successor::named)
		why = named_successor_unavailable(dir);
	if (!why.empty())
		GTEST_SKIP() << why;
	make_entries(dir, c.made);
	if (HasFatalFailure())
		return;
	bool by_nobody = c.runs == by::nobody && geteuid() == 0;
	std::function<void()> setup =
	    both(by_nobody ? become_second_user : std::function<void()> {}, successor_setup(kind));
	std::string output = c.output;
	if (output[0] == '@')
		output = dir + output.substr(1);

	auto before = snapshot(dir);
	tool_result r = run_tool(in(dir, c.cwd), {"-o", output, "-k", new_hex}, setup);
	auto after = snapshot(dir);
	EXPECT_EQ(r.out, "");
	auto expected = before;

	if (c.result == outcome::refused) {
		EXPECT_EQ(r.status, 1);
		EXPECT_EQ(r.err, cannot_open(output));
		EXPECT_EQ(after, expected);
		return;
	}
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.err, "");
	ASSERT_TRUE(after.count(c.written)) << c.written << " is missing";
	const entry_facts &now = after[c.written];
	if (c.result == outcome::in_place) {
		// Every name of the inode shows the key; nothing else changes.
		ASSERT_TRUE(before.count(c.written));
		entry_facts old = before[c.written];
		for (auto &[name, f] : expected) {
			if (f.dev != old.dev || f.ino != old.ino || !S_ISREG(f.mode))
				continue;
			f.bytes = new_key;
			// Any write by a user outside the file's group clears
			// its set-group-ID bit.
			if (by_nobody && f.gid != second_group)
				f.mode &= ~static_cast<mode_t>(S_ISGID);
		}
	} else if (before.count(c.written)) {
		// A new inode with the old owner, group, mode and list.
		entry_facts &e = expected[c.written];
		EXPECT_NE(now.ino, e.ino) << "not replaced";
		e.ino = now.ino;
		e.bytes = new_key;
	} else {
		// Created 0600 under umask 022, owned by whoever made the run.
		expected[c.written] = {now.dev,
				       now.ino,
				       S_IFREG | 0600,
				       by_nobody ? second_user : geteuid(),
				       by_nobody ? second_group : getegid(),
				       1,
				       new_key,
				       "",
				       0};
	}
	// Anything else (a hidden successor left behind, a link replaced by a
	// file) shows as a difference here.
	EXPECT_EQ(after, expected);
}

INSTANTIATE_TEST_SUITE_P(cases, replace_target,
			 testing::Combine(testing::ValuesIn(target_cases),
					  testing::Values(successor::unnamed, successor::named)),
			 [](const auto &info) {
				 return std::string(std::get<0>(info.param).name) + "_" +
					successor_label(std::get<1>(info.param));
			 });

// Where a FIFO stands: its name in the scratch folder, among the entries
// made before the run.
struct fifo_case {
	const char *name;
	std::vector<entry> made;
	std::string fifo;
};

void PrintTo(const fifo_case &c, std::ostream *os)
{
	*os << c.name;
}

// A FIFO another user planted, their reader waiting on it: the run is
// refused and the reader gets nothing.
// clang-format off
const fifo_case planted_fifo_cases[] = {
    {"in_sticky_folder", {scratch(01777)}, "k.bin"},
    {"in_their_folder_in_sticky_folder", {scratch(01777), folder("work", 0755, them)}, "work/k.bin"},
};
// clang-format on

class planted_fifo : public scratch_folder, public testing::WithParamInterface<fifo_case>
{};

TEST_P(planted_fifo, reader_gets_nothing)
{
	if (geteuid() != 0)
		GTEST_SKIP() << "needs root: a second user plants the FIFO";
	const fifo_case &c = GetParam();
	make_entries(dir, c.made);
	if (HasFatalFailure())
		return;
	std::string fifo = path(c.fifo);
	ASSERT_EQ(mkfifo(fifo.c_str(), 0666), 0);
	ASSERT_EQ(chown(fifo.c_str(), second_user, second_group), 0);
	int go[2], got[2];
	ASSERT_EQ(pipe2(go, O_CLOEXEC), 0);
	ASSERT_EQ(pipe2(got, O_CLOEXEC), 0);
	pid_t reader = fork();
	if (reader == 0) {
		become_second_user();
		int fd = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
		char byte = 0;
		// Open and waiting; then, once the run is over, what came.
		if (fd < 0 || write(got[1], "r", 1) != 1 || read(go[0], &byte, 1) != 1)
			_exit(124);
		char bytes[4096];
		ssize_t n = read(fd, bytes, sizeof bytes);
		std::string report = std::to_string(n > 0 ? n : 0);
		_exit(write(got[1], report.data(), report.size()) > 0 ? 0 : 124);
	}
	ASSERT_GT(reader, 0);
	close(go[0]);
	close(got[1]);
	char ready = 0;
	ASSERT_EQ(read(got[0], &ready, 1), 1);
	auto before = snapshot(dir);
	tool_result r = run_tool(dir, {"-o", c.fifo, "-k", new_hex});
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.err, cannot_open(c.fifo));
	ASSERT_EQ(write(go[1], "g", 1), 1);
	close(go[1]);
	char report[32] = {};
	ssize_t n = read(got[0], report, sizeof report - 1);
	close(got[0]);
	EXPECT_EQ(wait_for(reader), 0);
	EXPECT_EQ(std::string(report, n > 0 ? static_cast<size_t>(n) : 0), "0")
	    << "the planted FIFO's reader got key bytes";
	EXPECT_EQ(snapshot(dir), before);
}

INSTANTIATE_TEST_SUITE_P(places, planted_fifo, testing::ValuesIn(planted_fifo_cases),
			 [](const auto &info) { return std::string(info.param.name); });

// A FIFO that nobody reads, where another user could have put it: root's
// run gets the open message at once instead of waiting for ever. Root's own
// FIFO is not waited on either in a folder where others may swap it.
// clang-format off
const fifo_case unread_fifo_cases[] = {
    {"other_users_in_their_folder", {folder("svc", 0755, them), fifo("svc/key.bin", 0600, them)},
     "svc/key.bin"},
    {"own_in_folder_others_may_write", {folder("drop", 0777), fifo("drop/key.bin", 0600)}, "drop/key.bin"},
    // The sticky folder's owner may rename what is in it.
    {"own_in_another_users_sticky_folder", {folder("tmp", 01777, them), fifo("tmp/key.bin", 0600)},
     "tmp/key.bin"},
};
// clang-format on

class unread_fifo : public scratch_folder, public testing::WithParamInterface<fifo_case>
{};

TEST_P(unread_fifo, refused_at_once)
{
	if (geteuid() != 0)
		GTEST_SKIP() << "needs root: a second user makes the FIFO or folder";
	const fifo_case &c = GetParam();
	folder_mode(dir, 0755);
	make_entries(dir, c.made);
	if (HasFatalFailure())
		return;
	auto before = snapshot(dir);
	tool_result r = run_tool(dir, {"-o", c.fifo, "-k", new_hex}, [] { alarm(10); });
	EXPECT_EQ(r.status, 1) << "128 + " << SIGALRM << " is a run still waiting";
	EXPECT_EQ(r.err, cannot_open(c.fifo));
	EXPECT_EQ(snapshot(dir), before);
}

INSTANTIATE_TEST_SUITE_P(places, unread_fifo, testing::ValuesIn(unread_fifo_cases),
			 [](const auto &info) { return std::string(info.param.name); });

// Others who change the target while the run is at it.
using target_concurrent = scratch_folder;

// Another user swaps a FIFO nobody reads in for the file the run looked
// at, in a folder all may write: the run does not wait on it.
TEST_F(target_concurrent, fifo_swapped_in_after_the_look)
{
	if (geteuid() != 0)
		GTEST_SKIP() << "needs root: a second user makes the FIFO";
	SKIP_UNLESS_TRACED(capture);
	std::string trace = capture.dir + "/trace";
	std::string err = capture.dir + "/err";
	const std::vector<std::string> args = {"-o", "k.bin", "-k", new_hex};
	folder_mode(dir, 0777);
	old_file(dir, "k.bin", 0600);
	// Which call looks at the target, by whichever name the C library
	// gives it, and how many of that name come first.
	ASSERT_EQ(run_traced(dir, {"-o", trace}, args, err), 0);
	call_place call = first_open(trace, "k.bin", "O_PATH");
	ASSERT_GT(call.nth, 0) << "no look at the target in the trace";

	old_file(dir, "k.bin", 0600);
	ASSERT_EQ(mkfifo(path("fifo").c_str(), 0666), 0);
	give(dir, "fifo", second_user, second_group);
	// That look returns a second late: time to swap the FIFO in, once the
	// run holds what it looked at.
	pid_t pid = start_traced(dir, {"-o", "/dev/null", "-e", held_a_second(call, "delay_exit")},
				 args, err, [] { setpgid(0, 0); });
	ASSERT_TRUE(wait_holding(pid, path("k.bin"), false))
	    << "the run never looked at the target";
	ASSERT_EQ(rename(path("fifo").c_str(), path("k.bin").c_str()), 0);
	// A run still waiting after 15 seconds is killed, with its tracer.
	int status = -1;
	pid_t ended = 0;
	for (int tenth = 0; tenth < 150 && ended == 0; tenth++) {
		ended = waitpid(pid, &status, WNOHANG);
		if (ended == 0)
			usleep(100000);
	}
	if (ended == 0) {
		kill(-pid, SIGKILL);
		wait_for(pid);
		FAIL() << "the run waits on the FIFO";
	}
	EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << read_file(err);
	EXPECT_EQ(read_file(err), cannot_open("k.bin"));
	EXPECT_EQ(list_folder(dir), std::vector<std::string> {"k.bin"});
}

// Another user's process flips a link in a sticky folder between places
// of their choosing while root runs the tool at it, over and over: no run
// writes anything, and nothing appears where the link points.
TEST_F(target_concurrent, link_flipped_by_another_user)
{
	if (geteuid() != 0)
		GTEST_SKIP() << "needs root: a second user flips the link";
	folder_mode(dir, 0755);
	make_folder(dir, "tmp", 01777);
	make_folder(dir, "theirs", 0777);
	give(dir, "theirs", second_user, second_group);
	old_file(dir, "mine.bin", 0600);
	pid_t flipper = fork();
	if (flipper == 0) {
		become_second_user();
		if (chdir(path("tmp").c_str()) != 0)
			_exit(124);
		const char *places[] = {"../theirs/k.bin", "../mine.bin", "../theirs/other/k.bin",
					"/proc/self/cwd/../theirs/k.bin"};
		for (unsigned i = 0;; i++) {
			if (symlink(places[i % 4], ".next") != 0 || rename(".next", "k.bin") != 0)
				_exit(124);
		}
	}
	ASSERT_GT(flipper, 0);
	while (access(path("tmp/k.bin").c_str(), F_OK) != 0 && errno == ENOENT &&
	       facts(path("tmp/k.bin")).ino == 0)
		usleep(1000);
	entry_facts mine = facts(path("mine.bin"));
	int written = 0;
	for (int run = 0; run < 100; run++) {
		tool_result r = run_tool(dir, {"-o", "tmp/k.bin", "-k", new_hex});
		if (r.status != 1 || r.err != cannot_open("tmp/k.bin")) {
			written++;
			ADD_FAILURE() << "run " << run << ": status " << r.status << ", " << r.err;
		}
		if (written > 3)
			break;
	}
	kill(flipper, SIGKILL);
	EXPECT_EQ(wait_for(flipper), 128 + SIGKILL) << "the link stopped flipping";
	EXPECT_EQ(list_folder(path("theirs")), std::vector<std::string> {});
	EXPECT_EQ(facts(path("mine.bin")), mine);
	for (const auto &name : list_folder(path("tmp")))
		EXPECT_EQ(facts(path("tmp/" + name)).uid, second_user) << name;
}

// Another run replaces the target after this run opened it but before it
// looked at what it opened: whether the old file is left with no name or
// with other names (written in place), this run starts over on the new
// file and never writes into the old one.
TEST_F(target_concurrent, target_replaced_between_open_and_look)
{
	SKIP_UNLESS_TRACED(capture);
	std::string trace = capture.dir + "/trace";
	std::string err = capture.dir + "/err";
	const std::vector<std::string> args = {"-o", "k.bin", "-k", new_hex};
	for (int links : {1, 3}) {
		SCOPED_TRACE(std::to_string(links) + " links");
		auto prepare = [&] {
			for (const auto &name : list_folder(dir))
				unlink(path(name).c_str());
			old_file(dir, "k.bin", 0640);
			for (int i = 1; i < links; i++)
				ASSERT_EQ(link(path("k.bin").c_str(),
					       path("other" + std::to_string(i)).c_str()),
					  0);
		};
		// Which call opens the target for writing, by whichever name
		// the C library gives it, and how many of that name come first.
		prepare();
		ASSERT_EQ(run_traced(dir, {"-o", trace}, args, err), 0);
		call_place call = first_open(trace, "k.bin", "O_WRONLY");
		ASSERT_GT(call.nth, 0) << "no open of the target in the trace";

		prepare();
		int reader = open(path("k.bin").c_str(), O_RDONLY | O_CLOEXEC);
		ASSERT_GE(reader, 0);
		// That open returns a second late: time to replace the file,
		// once the run holds it open for writing.
		pid_t pid = start_traced(
		    dir, {"-o", "/dev/null", "-e", held_a_second(call, "delay_exit")}, args, err);
		ASSERT_TRUE(wait_holding(pid, path("k.bin"), true))
		    << "the run never opened the target";
		write_file(path("new.tmp"), "64:otherkey", 0640);
		ASSERT_EQ(rename(path("new.tmp").c_str(), path("k.bin").c_str()), 0);
		EXPECT_EQ(wait_for(pid), 0) << read_file(err);

		EXPECT_EQ(read_file(path("k.bin")), new_key);
		EXPECT_EQ(read_and_close(reader), old_key)
		    << "the run wrote into a file no longer at the path";
		for (int i = 1; i < links; i++)
			EXPECT_EQ(read_file(path("other" + std::to_string(i))), old_key);
	}
}

// Root's key in a team folder on ext4, which gives a freed inode number to
// the next new file at once. While root's run is held at the open of the
// file it checked, a member removes it and makes their own file at its
// name, over and over until theirs has the old number: the entry the run
// checked stays pinned until the target is open, so the number never comes
// back, and the member's file never gets the key.
using replace_pinned = private_mounts;

TEST_F(replace_pinned, member_swaps_the_checked_file_before_the_open)
{
	SKIP_UNLESS_TRACED(capture, [this] { return enter_private_mounts(); });
	if (system("command -v mkfs.ext4 > /dev/null 2>&1") != 0)
		GTEST_SKIP() << "mkfs.ext4 is not installed";
	std::string image = capture.dir + "/image";
	ASSERT_EQ(system(("truncate -s 16M '" + image + "' && mkfs.ext4 -q '" + image +
			  "' > /dev/null 2>&1")
			     .c_str()),
		  0);
	if (system(("mount -o loop '" + image + "' '" + dir + "' 2> /dev/null").c_str()) != 0)
		GTEST_SKIP() << "a loop device cannot be mounted here";
	ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
	make_folder(dir, "team", 02775);
	give(dir, "team", 0, team);
	const std::string key = path("team/k.bin");
	const std::vector<std::string> args = {"-o", "team/k.bin", "-k", new_hex};
	std::string trace = capture.dir + "/trace";
	std::string err = capture.dir + "/err";

	// Which call opens the target for writing, and how many of its name
	// come first.
	old_file(dir, "team/k.bin", 0600);
	ASSERT_EQ(run_traced(dir, {"-o", trace}, args, err), 0);
	call_place call = first_open(trace, "k.bin", "O_WRONLY");
	ASSERT_GT(call.nth, 0) << "no open of the target in the trace";

	// Made anew, it has the lowest free number, as the member's will.
	ASSERT_EQ(unlink(key.c_str()), 0);
	old_file(dir, "team/k.bin", 0600);
	ino_t checked = facts(key).ino;
	// That open starts a second late: time for the member's loop.
	pid_t pid = start_traced(dir, {"-o", "/dev/null", "-e", held_a_second(call, "delay_enter")},
				 args, err);
	// The member starts once the run holds the checked file, however
	// slowly a busy machine brings the run there.
	ASSERT_TRUE(held_open(key)) << "the run never held the checked file";
	bool reused = as_user(member, [&] {
		for (int tries = 0; tries < 50; tries++) {
			if (unlink(key.c_str()) != 0)
				return false;
			int fd = open(key.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
			struct stat st {};
			bool mine = fd >= 0 && fchmod(fd, 0644) == 0 && fstat(fd, &st) == 0;
			if (fd >= 0)
				close(fd);
			if (!mine)
				return false;
			if (st.st_ino == checked)
				return true;
		}
		return false;
	});
	EXPECT_FALSE(reused) << "the checked file's number was given to the member's file";
	EXPECT_EQ(wait_for(pid), 1);
	EXPECT_EQ(read_file(err), cannot_open("team/k.bin"));
	entry_facts theirs = facts(key);
	EXPECT_EQ(theirs.uid, member);
	EXPECT_EQ(theirs.bytes, "") << "the member's file got the key";
	EXPECT_EQ(list_folder(path("team")), std::vector<std::string> {"k.bin"});
}

} // namespace
