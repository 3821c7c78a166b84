// SPDX-License-Identifier: MIT
#include "tests/support/scratch_dir.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <vector>

ScratchDir::ScratchDir() {
    std::string pattern = testing::TempDir() + "syscall-ret-test-XXXXXX";
    // mkdtemp overwrites the X's in place, so it needs a writable copy ending in NUL.
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (mkdtemp(name.data()) != nullptr) path_ = name.data();
    EXPECT_NE(path_, "") << "cannot make a directory like " << pattern;
}

ScratchDir::~ScratchDir() {
    // With an error code, a failed removal is dropped instead of throwing a filesystem_error out
    // of the destructor.
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
}
