// SPDX-License-Identifier: MIT
// Unwind tables as the library's C compiler decides them: under each flag
// set a library compiles its C with, the routine built by README.md's
// commands carries .eh_frame exactly when a C file compiled with the same
// flags by the same release's C compiler does; the CMake rule the routine's
// target and syscall_ret_verify() follow, and the Make rule's options for the
// verifier, decide the same; and the verifier,
// told that choice, passes the object. With every GCC and clang of the
// table on PATH.
#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "tests/support/command.h"
#include "tests/support/readme_build.h"
#include "tests/support/scratch_dir.h"
#include "verify/command/check_object.h"
#include "verify/elf/elf_view.h"
#include "verify/report/violation.h"
#include "verify/rules/routine_facts.h"

namespace {

using namespace syscall_ret::verify;
using namespace syscall_ret::testing_support;

// The combinations libraries compile their C with: their own choice alone,
// and after a distribution's (Fedora's ask for tables and exceptions).
constexpr const char* kFlagSets[] = {
    "",
    "-fno-asynchronous-unwind-tables",
    "-Os -fno-asynchronous-unwind-tables",
    "-fno-asynchronous-unwind-tables -fno-unwind-tables",
    "-fno-unwind-tables",
    "-fno-asynchronous-unwind-tables -funwind-tables",
    "-fno-asynchronous-unwind-tables -fexceptions",
    "-fexceptions -fasynchronous-unwind-tables -fno-asynchronous-unwind-tables",
    "-fexceptions -fasynchronous-unwind-tables -fno-asynchronous-unwind-tables -fno-exceptions",
    "-fno-asynchronous-unwind-tables -fno-unwind-tables -fasynchronous-unwind-tables",
};
constexpr const char* kCompilers[] = {"g++-12", "g++-14", "clang++-14", "clang++-19"};

// A system-call wrapper as a library writes it: a call that may unwind.
constexpr char kWrapper[] =
    "long __syscall_ret(unsigned long); long w(unsigned long r) { return __syscall_ret(r) + 1; }";

struct Case {
    std::string compiler;
    std::string flags;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.compiler << " " << c.flags; }

std::vector<Case> cases() {
    std::vector<Case> out;
    for (const char* compiler : kCompilers) {
        for (const char* flags : kFlagSets) out.push_back({compiler, flags});
    }
    return out;
}

std::string case_name(const testing::TestParamInfo<Case>& info) {
    std::string name = info.param.compiler + "_" + std::to_string(info.index % std::size(kFlagSets));
    for (char& c : name) {
        if (std::isalnum(static_cast<unsigned char>(c)) == 0) c = '_';
    }
    return name;
}

// The same release's C compiler: gcc-12 beside g++-12, clang-14 beside clang++-14.
std::string c_compiler(std::string cxx) {
    const bool clang = cxx.find("clang++") != std::string::npos;
    const std::string from = clang ? "clang++" : "g++";
    return cxx.replace(cxx.rfind(from), from.size(), clang ? "clang" : "gcc");
}

bool has_eh_frame(const std::string& object) {
    std::string error;
    const ElfView elf = read_elf(object, error);
    EXPECT_EQ(error, "") << object;
    return elf.section_named(".eh_frame") != nullptr;
}

class UnwindChoice : public testing::TestWithParam<Case> {};

TEST_P(UnwindChoice, FollowsTheLibrarysCCode) {
    const Case& c = GetParam();
    const std::string cxx = on_path(c.compiler);
    if (cxx.empty()) GTEST_SKIP() << c.compiler << " is not on PATH";
    const std::string cc = c_compiler(cxx);
    const ScratchDir dir;
    const std::string c_object = dir.file("wrapper.o");
    const CommandResult compiled = run_command("echo " + shell_quote(kWrapper) + " | " + shell_quote(cc) + " " +
                                               c.flags + " -x c -c - -o " + shell_quote(c_object) + " 2>&1");
    ASSERT_EQ(compiled.status, 0) << cc << ": " << compiled.output;
    const bool c_tables = has_eh_frame(c_object);

    const CommandResult decided = run_command(shell_quote(CMAKE_COMMAND) + " -DC_FLAGS=" + shell_quote(c.flags) +
                                              " -P " + shell_quote(UNWIND_CHOICE_SCRIPT) + " 2>&1");
    ASSERT_EQ(decided.status, 0) << decided.output;
    const std::string expected = c_tables ? "tables ON; options \n" : "tables OFF; options --no-unwind-tables\n";
    EXPECT_EQ(decided.output, expected) << "the CMake rule, for the C code's " << (c_tables ? "tables" : "none");

    // The Make rule's options for the verifier, by the same script as the README's lines.
    const CommandResult options_for_make = run_command("sh " + shell_quote(ROUTINE_FLAGS_SCRIPT) + " --verify " +
                                                       shell_quote(cxx) + " " + shell_quote(c.flags) + " 2>&1");
    ASSERT_EQ(options_for_make.status, 0) << options_for_make.output;
    EXPECT_EQ(options_for_make.output, c_tables ? "\n" : "--no-unwind-tables\n") << "make/routine_flags.sh --verify";

    const ReadmeBuild build(cxx, c.flags);
    ASSERT_EQ(build.error(), "");
    EXPECT_EQ(has_eh_frame(build.object()), c_tables) << "the README's commands";

    VerifyOptions options;
    options.compiler = cxx;
    options.unwind_tables = c_tables;
    const Verdict verdict = check_object(build.object(), syscall_ret_facts(), options);
    EXPECT_EQ(verdict.error, "");
    for (const Violation& v : verdict.broken) ADD_FAILURE() << describe(v);
}

INSTANTIATE_TEST_SUITE_P(FlagSets, UnwindChoice, testing::ValuesIn(cases()), case_name);

}  // namespace
