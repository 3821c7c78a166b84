// SPDX-License-Identifier: MIT
#include "tests/support/readme_build.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/support/command.h"

namespace syscall_ret::testing_support {

namespace {

// Limits the whole run of the README's commands, not each compiler call.
constexpr int kCompileSeconds = 120;
constexpr char kReadme[] = "README.md";
constexpr char kBuildMarker[] = "<!-- build without CMake -->";
// The object the README's commands are to write (SYSCALL_RET_OBJECT): a name
// of the build's own, so that lines writing a fixed name leave none.
constexpr char kObject[] = "routine.o";

}  // namespace

std::string on_path(const std::string& program) {
    const char* path = std::getenv("PATH");
    std::istringstream dirs(path != nullptr ? path : "");
    // An empty PATH entry stands for the current directory, as in the shell.
    for (std::string dir; std::getline(dirs, dir, ':');) {
        const std::string candidate = (dir.empty() ? "." : dir) + "/" + program;
        if (access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return "";
}

// A file that cannot be opened gives an empty string, just as an empty file does.
std::string read_text(const std::string& path) {
    std::ifstream in(path);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// The document's path is relative to the source directory. A failing helper script and an empty
// block both give "", which the constructor below takes as no commands found.
std::string document_after(const std::string& document, const std::string& marker) {
    const CommandResult block =
        run_command(shell_quote(std::string(SOURCE_DIR) + "/tests/support/document_block") + " " +
                    shell_quote(std::string(SOURCE_DIR) + "/" + document) + " " + shell_quote(marker));
    return block.status == 0 ? block.output : "";
}

ReadmeBuild::ReadmeBuild(const std::string& compiler, const std::string& flags) {
    const std::string commands = document_after(kReadme, kBuildMarker);
    if (commands.empty()) {
        error_ = "no build commands found in README.md";
        return;
    }
    std::string dir = ::testing::TempDir() + "readme-build.XXXXXX";
    // mkdtemp writes the unique name over the X's in the string's own buffer. The member is set
    // only once this succeeds, so the destructor removes nothing that was not made here.
    if (mkdtemp(dir.data()) == nullptr) {
        error_ = "cannot make a directory for the build";
        return;
    }
    dir_ = dir;
    // The commands reach bash as one quoted argument and take their settings from the environment.
    // With -e and pipefail a failing line ends the build with a nonzero status, and 2>&1 brings
    // the compiler's messages into the output, since run_command captures standard output only.
    const CommandResult build = run_command(
        "cd " + shell_quote(dir_) + " && CXX=" + shell_quote(compiler) + " CXXFLAGS=" + shell_quote(flags) +
        " SYSCALL_RET=" + shell_quote(SOURCE_DIR) + " SYSCALL_RET_OBJECT=" + shell_quote(dir_ + "/" + kObject) +
        " timeout " + std::to_string(kCompileSeconds) + " bash -euo pipefail -c " + shell_quote(commands) + " 2>&1");
    if (build.status != 0) {
        error_ = "the README's commands (status " + std::to_string(build.status) + "): " + build.output;
        return;
    }
    object_ = dir_ + "/" + kObject;
}

// The object is deleted along with its directory, so it must be read while this instance lives.
ReadmeBuild::~ReadmeBuild() {
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
}

}  // namespace syscall_ret::testing_support
