// Replacing a file (replace_file.cpp): a successor written in the target's
// folder, given what goes with the old inode, synced and put in place. Only
// put_key_file calls it, on a target it decided is replaced whole: a new
// name, or a regular file with one link in a folder that is not append-only
// (append tells whether the folder only accepts new names). The successor
// never outlives the call. The target's folder descriptor may be exchanged
// for one of the same folder that can also be synced.
//
// Signals are held from the successor's making. They are let in again before
// a return where nothing changed and the run goes on (cut_short,
// system_refused); on every other return they stay held to the end of the
// run: once the key is in place, so that none ends it half done, and on a
// failure, so that none replaces the failure's message and status.
#ifndef REPLACE_FILE_H
#define REPLACE_FILE_H

#include <cstddef>

#include "output_target.h"

enum class replace_result : unsigned char {
	replaced,   // the key file is in place and durable
	not_synced, // the key file is in place, not known to be durable
	// Nothing changed in any of the following.
	// Stopped before the target was touched: the target changed under the
	// run, a signal came, or an unnamed successor could not be linked here.
	cut_short,
	// The system refused a step on the old file (permission, a filesystem
	// without the feature, a busy or mounted-on target), and the file at
	// the name is still the one opened.
	system_refused,
	// A new name, or a new private file where only one may go, could not
	// be made.
	not_made,
	not_written, // any other step failed
};
replace_result replace_file(output_target *target, size_t file_size, bool append);

#endif
