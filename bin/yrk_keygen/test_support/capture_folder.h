// Test support: a folder outside the scratch folder for what a test keeps
// of a run.
#ifndef CAPTURE_FOLDER_H
#define CAPTURE_FOLDER_H

#include <gtest/gtest.h>
#include <cstdlib>
#include <string>

#include "scratch_folder.h"

// A folder outside the scratch folder for standard error and traces, so
// that the scratch folder holds only what the tool leaves.
class capture_folder
{
public:
	std::string dir;
	capture_folder()
	{
		std::string pattern = scratch_pattern("yrk_keygen_capture");
		if (mkdtemp(pattern.data()) != nullptr)
			dir = pattern;
	}
	~capture_folder()
	{
		if (!dir.empty()) {
			EXPECT_EQ(system(("rm -rf '" + dir + "'").c_str()), 0);
		}
	}
	capture_folder(const capture_folder &) = delete;
	capture_folder &operator=(const capture_folder &) = delete;
};

#endif
