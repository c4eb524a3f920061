// Messages (diag_stream.cpp): the usage text and every message go to one
// stream, standard error, set by the driver at its start.
#ifndef DIAG_STREAM_H
#define DIAG_STREAM_H

#include <cstdio>

// The stream for the usage text and every message, named for what it
// carries: always standard error, once the driver has set it.
extern FILE *diag_stream;

// Writes message to diag_stream with named in place of its "%s", control
// bytes shown as \x and two hex digits so that a message stays one line.
void print_message(const char *message, const char *named = nullptr);

#endif
