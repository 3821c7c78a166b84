/* SPDX-License-Identifier: MIT */
// The routine's object as README.md's commands for a build without CMake make
// it, with a given compiler and flags, and the documents' marked blocks as
// tests/support/document_block prints them: what the tests of every packaged
// compiler and of a library build's own flags build and compare.
#ifndef TESTS_SUPPORT_README_BUILD_H
#define TESTS_SUPPORT_README_BUILD_H

#include <string>

namespace syscall_ret::testing_support {

// The program's path on PATH; empty when it is not there.
std::string on_path(const std::string& program);

std::string read_text(const std::string& path);

// The block that follows the line `marker` in `document` (a path in the
// source tree): the lines of the commands' block, or the table's rows.
std::string document_after(const std::string& document, const std::string& marker);

// The object the README's commands make with CXX=`compiler` and
// CXXFLAGS=`flags`, in a scratch directory that goes with it.
class ReadmeBuild {
public:
    ReadmeBuild(const std::string& compiler, const std::string& flags);
    ~ReadmeBuild();
    ReadmeBuild(const ReadmeBuild&) = delete;
    ReadmeBuild& operator=(const ReadmeBuild&) = delete;

    // Why there is no object: the commands' status and output, or no commands.
    const std::string& error() const { return error_; }
    const std::string& object() const { return object_; }

private:
    std::string dir_;
    std::string object_;
    std::string error_;
};

}  // namespace syscall_ret::testing_support

#endif
