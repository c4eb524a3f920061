// Standard descriptors (standard_descriptors.cpp): 0, 1 and 2 open before
// the run opens anything of its own.
//
// open_standard_descriptors() first, before any other open; afterwards
// reopened_descriptors tells which of them the tool was started without.
#ifndef STANDARD_DESCRIPTORS_H
#define STANDARD_DESCRIPTORS_H

// Opens each of descriptors 0, 1 and 2 that is closed on /dev/null; false
// when one could not be.
bool open_standard_descriptors();

// Standard descriptors (bit 1 << fd) that were closed when the tool started
// and were opened on /dev/null.
extern int reopened_descriptors;

#endif
