// Where the working folder is (working_folder.cpp): climb_to_root() finds
// the folders from the root down to it, for a relative path to be walked
// down through them as its absolute path would be. The caller closes each.
#ifndef WORKING_FOLDER_H
#define WORKING_FOLDER_H

// The deepest working folder a relative path may start from.
const int max_depth = 256;

// Fills folders with O_PATH descriptors of the folders from the run's root
// (first) down to the working folder (last), and says how many; 0, none
// left open, where the working folder cannot be placed: removed, below a
// folder that cannot be opened, deeper than max_depth, or not under the
// run's root.
int climb_to_root(int (&folders)[max_depth]);

#endif
