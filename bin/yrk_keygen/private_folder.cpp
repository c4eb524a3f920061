// The successor's private folder: where others may move and replace names
// in the target's folder, the successor is made in a folder of the run's
// own there, which they can neither enter nor move nor replace once it
// holds something. Declared with the successor (successor.h), whose
// calling sequence says when.
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "hidden_name.h"
#include "same_file.h"
#include "successor.h"

// The entry that keeps the private folder from being empty while it is
// held: a member may remove or replace an empty folder of another's in a
// folder without the sticky bit, but not one that holds something.
static const char folder_pin[] = ".pin";
// Private folders made in turn while a member removes or replaces each
// before the run has pinned it: a member who wins that race now and then
// costs a few, and only one who wins it every time, many times over, costs
// the run.
static const int folder_tries = 1024;

// What was opened under the private folder's name is the user's own
// private folder, not another moved there meanwhile.
static bool own_private_folder(const struct stat *st)
{
	return st->st_uid == geteuid() && (st->st_mode & (S_IRWXG | S_IRWXO)) == 0;
}

// A umask that takes the user's own bits leaves a folder the run cannot add
// to: they are given back (its set-group-ID bit stays). The folder is held
// by a path handle, which has no mode to change.
static bool give_own_bits(const successor *s, const struct stat *st)
{
	if ((st->st_mode & S_IRWXU) == S_IRWXU)
		return true;
	int folder = openat(s->folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	if (folder < 0)
		return false;
	bool given = fchmod(folder, (st->st_mode & 07777) | S_IRWXU) == 0;
	close(folder);
	return given;
}

// Makes one private folder under a new hidden name, opens it and pins it,
// in as few steps as it can: the fewer, the less time a member has to
// remove or replace it while it is empty. False, with errno set, when it
// could not be made; EPERM or ENOENT when a member removed or replaced it
// first, and nothing of it is left then but what the member took.
static bool make_pinned_folder(successor *s, const char *name)
{
	if (!claim_hidden_name(s->folder_name, name,
			       [s] { return mkdirat(s->into, s->folder_name, 0700) == 0; }))
		return false;
	s->folder = openat(s->into, s->folder_name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
	struct stat st {};
	if (s->folder < 0) {
		// Removed, or replaced by something else: not the run's.
		bool replaced = errno == ENOENT || errno == ENOTDIR || errno == ELOOP;
		int error = replaced ? EPERM : errno;
		if (!replaced)
			unlinkat(s->into, s->folder_name, AT_REMOVEDIR);
		s->folder = s->into;
		errno = error;
		return false;
	}
	if (fstat(s->folder, &st) != 0 || !own_private_folder(&st)) {
		close(s->folder);
		s->folder = s->into;
		errno = EPERM;
		return false;
	}
	// Removed or replaced now, before the pin: ENOENT.
	if (give_own_bits(s, &st) && mkdirat(s->folder, folder_pin, 0700) == 0)
		return true;
	int error = errno;
	s->in_private_folder = true;
	remove_private_folder(s);
	errno = error;
	return false;
}

// Others who may write the target's folder can then neither put a file of
// theirs at the successor's name, nor move the successor away (a folder
// goes to another folder only with write permission on itself), nor
// remove the folder or replace it by one of theirs. Until its pin is in, a
// member may do either: what was opened is checked to be the user's own
// private folder, and the run makes another while a member removes or
// replaces each.
bool make_private_folder(successor *s, const char *name)
{
	for (int tries = 0; tries < folder_tries; tries++) {
		if (make_pinned_folder(s, name)) {
			s->in_private_folder = true;
			return true;
		}
		if (errno != ENOENT && errno != EPERM)
			return false;
	}
	return false;
}

// The folder's name is removed only while it still leads to the folder
// held: another may have renamed it meanwhile and put something else there.
void remove_private_folder(successor *s)
{
	if (!s->in_private_folder)
		return;
	unlinkat(s->folder, folder_pin, AT_REMOVEDIR);
	struct stat own {};
	struct stat named {};
	if (fstat(s->folder, &own) == 0 &&
	    fstatat(s->into, s->folder_name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
	    same_inode(&own, &named))
		unlinkat(s->into, s->folder_name, AT_REMOVEDIR);
	close(s->folder);
	s->folder = s->into;
	s->in_private_folder = false;
}
