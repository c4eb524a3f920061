// Putting the key file at a path (put_key_file.cpp): the one place that
// decides how it is written. The key file is assembled in the working buffer
// first; put_key_file follows the path (find_output_target), then replaces
// the target whole (replace_file), writes it in place (write_in_place), or
// refuses it, and looks at the path again when it changed meanwhile.
#ifndef PUT_KEY_FILE_H
#define PUT_KEY_FILE_H

#include <cstddef>

enum class put_result : unsigned char {
	key_in_place, // the key file is in place and durable
	// The run cannot go on; the target untouched (not_opened: the path
	// leads nowhere a key file may go, or a new file could not be made
	// there; not_written: any other step failed), or the new key in
	// place but not known to be durable (not_synced). Signals may stay
	// held, so that none replaces the failure's message and status.
	not_opened,
	not_written,
	not_synced,
};
// Puts the file_size bytes of the working buffer at path: whole and
// synced, or not at all.
put_result put_key_file(const char *path, size_t file_size);

#endif
