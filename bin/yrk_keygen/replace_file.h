// Replacing a file (replace_file.cpp): a successor written in the target's
// folder, given what goes with the old inode, synced and put in place; or,
// for a target that cannot be replaced whole, the answer that it is written
// in place instead. The successor never outlives the call. The target's
// folder descriptor may be exchanged for one of the same folder that can
// also be synced. Signals may be held when it returns: the stage lets them
// in when the run goes on, and keeps them held when it fails, so that none
// replaces the failure's message and status.
#ifndef REPLACE_FILE_H
#define REPLACE_FILE_H

#include <cstddef>

#include "output_target.h"

enum class replace_result : unsigned char {
	key_in_place, // the key file is in place and durable: replaced, or written in place
	write_in_place_instead, // the target cannot be replaced faithfully; nothing changed
	// The target changed under the run, or a signal came; nothing changed:
	// look the path up again.
	start_over,
	// The run cannot go on: the target untouched (not_opened: a new name,
	// or one where only a new private file may go, could not be made;
	// not_written: any other step failed), or the new key in place but
	// not known to be durable (not_synced).
	not_opened,
	not_written,
	not_synced,
};
replace_result replace_file(output_target *target, size_t file_size);

#endif
