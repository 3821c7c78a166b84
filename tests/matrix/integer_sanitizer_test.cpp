// SPDX-License-Identifier: MIT
// The routine as a library built with clang's integer sanitizers compiles it,
// by README.md's commands, called by a program built with the same flags: each
// edge case must come out right, and no check may fire (a report aborts the
// program). The sanitizers check unsigned arithmetic too, whose wrap is
// defined: the error number must be made without one.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/support/command.h"
#include "tests/support/edge_cases.h"
#include "tests/support/readme_build.h"

namespace {

using namespace syscall_ret::testing_support;

constexpr char kFlags[] = "-fsanitize=integer -fno-sanitize-recover=all";

TEST(IntegerSanitizer, EdgeCasesComeOutRightWithNoReport) {
    // The release's own clang, whose sanitizer runtime tools/deps installs.
    const std::string cxx = on_path("clang++"), cc = on_path("clang");
    ASSERT_NE(cxx, "") << "clang++ is not on PATH";
    ASSERT_NE(cc, "") << "clang is not on PATH";
    const ReadmeBuild build(cxx, kFlags);
    ASSERT_EQ(build.error(), "");

    const std::string program = std::filesystem::path(build.object()).parent_path() / "sanitized_caller";
    // Words joined by appending: "literal" + std::string trips GCC 12's -Wrestrict.
    std::string command = shell_quote(cc);
    for (const std::string& word :
         {std::string(kFlags), std::string("-I"), shell_quote(SOURCE_DIR), shell_quote(SANITIZED_CALLER),
          shell_quote(build.object()), std::string("-o"), shell_quote(program), std::string("2>&1")}) {
        command.append(" ").append(word);
    }
    const CommandResult link = run_command(command);
    ASSERT_EQ(link.status, 0) << link.output;

    std::string run_command_line = shell_quote(program), expected;
    run_command_line.append(" ").append(std::to_string(routine::kUntouched));
    for (const routine::EdgeCase& c : routine::kEdgeCases) {
        run_command_line.append(" ").append(std::to_string(c.raw));
        expected.append(std::to_string(c.result)).append(" ").append(std::to_string(c.error)).append("\n");
    }
    const CommandResult run = run_command(run_command_line.append(" 2>&1"));
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.output, expected) << "one line per edge case, from zero to minus_one (tests/support/edge_cases.h)";
}

}  // namespace
