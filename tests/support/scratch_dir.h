/* SPDX-License-Identifier: MIT */
// A directory of the test's own under the temporary directory, made unique
// by mkdtemp, so that any number of runs may share a machine; removed with
// what it holds when the test is done with it.
#ifndef TESTS_SUPPORT_SCRATCH_DIR_H
#define TESTS_SUPPORT_SCRATCH_DIR_H

#include <string>

class ScratchDir {
public:
    ScratchDir();
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    // The directory, empty when it could not be made.
    const std::string& path() const { return path_; }
    // A file of that name in it.
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

#endif
