// SPDX-License-Identifier: MIT
// syscall-ret-verify --callers on libraries linked with GCC and clang in
// each shape a library's wrappers take: every site classified as the
// library's maintainer would, the right links passing, the wrong ones
// failing unless --translated names them.
#include <gtest/gtest.h>

#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/command.h"
#include "tests/support/scratch_dir.h"

namespace {

// One site the report must hold: its function, its system call and class.
struct Site {
    const char* function;
    const char* call_and_class;  // "read (0): hands over", and as much of the witness as matters
};

// One module linked from the case's objects, and the command on it.
struct Link {
    std::string link;  // shell commands that make ./module from the objects
    std::vector<std::string> arguments;
    int status;
    std::vector<Site> sites;
    std::string output;  // a part of what the command prints
};

// The objects of one compiler, and every module linked from them.
struct Case {
    const char* name;
    const char* compiler;  // gcc or clang
    std::vector<Link> links;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// The routine and the accessor as the routine's target compiles them, and
// the shapes of wrappers, the faults' with their debugging information.
const std::string kObjects =
    "flags=\"-std=c++20 -I" SOURCE_DIR
    " -O2 -fno-exceptions -fasynchronous-unwind-tables -fno-lto -fPIC\"\n"
    "$CXX $flags -c " SOURCE_DIR
    "/syscall/syscall_ret.cpp -o r.o\n"
    "$CXX $flags -c " SOURCE_DIR
    "/platform/errno/errno_location.cpp -o e.o\n"
    "$CC -O2 -fPIC -c " MODULE_TESTS
    "/callers_right.c -o right.o\n"
    "$CC -O2 -fPIC -g -c " MODULE_TESTS
    "/callers_faults.c -o faults.o\n"
    "for s in tail faults jump_table start; do $CC -c " MODULE_TESTS "/callers_$s.S -o $s-s.o; done\n";

const std::vector<Site> kRightSites = {
    {"lib_read", "read (0): hands over: hands over the raw result in rdi"},
    {"lib_lseek", "lseek (8): hands over: hands over the raw result in rdi"},
    {"lib_close", "close (3): hands over: hands over its sign extension from 32 bits"},
    {"lib_getpid", "getpid (39): untranslated: returned untranslated in rax"},
    {"lib_exit", "exit_group (231): no return"},
    {"lib_dup_closed", "dup (32): untranslated: passed in rdi to the system call"},
    {"lib_dup_closed", "close (3): hands over"},
    {"lib_write_counted", "write (1): hands over"},
    {"tail", "one of 3: write (1), open (2), fsync (74): hands over"},
    {"tail_vfork", "vfork (58): hands over"},
};

const std::vector<Site> kFaultSites = {
    {"lib_mmap", "mmap (9): translated: compared against the error range"},
    {"lib_kill", "kill (62): translated: its sign tested as failure"},
    {"lib_truncated", "ftruncate (77): changed: rdi holds its low 32 bits, zero-extended"},
    {"lib_lseek_int", "lseek (8): changed: sign-extended from 32 bits"},
    {"old_tail_fchmod", "fchmod (91): translated: compared against the error range"},
    {"wrong_register_fchown", "fchown (93): changed: rdi holds no result of this call; it is in rax, rsi"},
};

const std::vector<Site> kListedSites = {
    {"lib_mmap", "mmap (9): translated (listed)"},           {"lib_kill", "kill (62): translated (listed)"},
    {"lib_truncated", "ftruncate (77): changed (listed)"},   {"lib_lseek_int", "lseek (8): changed (listed)"},
    {"old_tail_fchmod", "fchmod (91): translated (listed)"}, {"wrong_register_fchown", "fchown (93): changed (listed)"},
};

const std::string kShared = "$CC -shared r.o e.o right.o tail-s.o -o module";
const std::string kStatic = "$CC -static -nostdlib r.o e.o right.o tail-s.o start-s.o -o module";
const std::string kFaults = "$CC -shared r.o e.o faults.o faults-s.o -o module";
const std::string kJumpTable = "$CC -shared r.o e.o jump_table-s.o -o module";

template <typename T>
std::vector<T> operator+(std::vector<T> a, const std::vector<T>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

using Arguments = std::vector<std::string>;

const Arguments kTranslated = {
    "--callers",    "--translated", "lib_mmap",     "--translated", "kill",         "--translated",         "fchmod",
    "--translated", "ftruncate",    "--translated", "lseek",        "--translated", "wrong_register_fchown"};
// The same sites by the inlined wrapper the debugging information names.
const Arguments kInlined = {"--callers",       "--translated", "sys2",  "--translated",
                            "old_tail_fchmod", "--translated", "fchown"};
const std::string kRightCounts =
    "callers: 7 hands over, 2 untranslated, 1 no return, 0 undecided, 0 changed, 0 translated\nevery rule holds";

// The right links, shared and static, pass with --strict; the faults fail
// until --translated names them.
std::vector<Link> right_links(const Arguments& compiler) {
    return {{kShared, compiler + Arguments{"--callers", "--strict"}, 0, kRightSites, kRightCounts},
            {kStatic, compiler + Arguments{"--callers", "--strict"}, 0,
             kRightSites + std::vector<Site>{{"_start", "exit (60): no return"}}, "every rule holds"}};
}

std::vector<Link> fault_links(const Arguments& compiler) {
    return {{kFaults, compiler + Arguments{"--callers"}, 1, kFaultSites, "\n6 broken\n"},
            {kFaults, compiler + kTranslated, 0, kListedSites, "every rule holds"},
            {kFaults, compiler + kInlined, 0, kListedSites, "(inlined sys2): mmap (9): translated (listed)"}};
}

const std::vector<Case> kCases = {
    {"right_gcc", "gcc", right_links({"--compiler", "gcc"})},
    {"right_clang", "clang", right_links({"--compiler", "clang"})},
    {"faults_gcc", "gcc",
     fault_links({"--compiler", "gcc"}) +
         std::vector<Link>{
             // A library's old tail kept in one member of its archive, linked in.
             {"ar rc lib.a r.o e.o faults-s.o\n$CC -shared -Wl,--whole-archive lib.a -Wl,--no-whole-archive -o module",
              {"--callers"},
              1,
              {{"old_tail_fchmod", "fchmod (91): translated"}},
              "broken: callers/translated elsewhere: "},
             {kJumpTable,
              {"--callers"},
              0,
              {{"dispatch_wait", "wait4 (61): undecided: an indirect jump"}},
              "(undecided: unchecked)\nevery rule holds"},
             {kJumpTable,
              {"--callers", "--strict"},
              1,
              {{"dispatch_wait", "wait4 (61): undecided"}},
              "broken: callers/decided: 0x"}}},
    {"faults_clang", "clang", fault_links({"--compiler", "clang"})},
};

// Whether a site line of `output` names `site`.
bool reports(const std::string& output, const Site& site) {
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("site ", 0) != 0) continue;
        const std::string name = std::string(" ") + site.function;
        const std::size_t at = line.find(name);
        if (at == std::string::npos || (line[at + name.size()] != '+' && line[at + name.size()] != ':')) continue;
        if (line.find(std::string(": ") + site.call_and_class) != std::string::npos) return true;
    }
    return false;
}

class VerifyCallers : public testing::TestWithParam<Case> {};

TEST_P(VerifyCallers, ClassifiesEverySite) {
    const Case& c = GetParam();
    const ScratchDir dir;
    const bool gcc = std::string(c.compiler) == "gcc";
    std::string script = "set -e\ncd " + shell_quote(dir.path()) + "\n";
    script += std::string("CC=") + (gcc ? GCC_C : CLANG_C) + " CXX=" + (gcc ? GCC_CXX : CLANG_CXX) + "\n" + kObjects;
    const CommandResult built = run_command("sh -c " + shell_quote(script) + " 2>&1");
    ASSERT_EQ(built.status, 0) << script << built.output;
    for (const Link& run : c.links) {
        const std::string link = "set -e\ncd " + shell_quote(dir.path()) + "\nCC=" + (gcc ? GCC_C : CLANG_C) + "\n" +
                                 "rm -f module lib.a\n" + run.link + "\n";
        const CommandResult linked = run_command("sh -c " + shell_quote(link) + " 2>&1");
        ASSERT_EQ(linked.status, 0) << link << linked.output;
        std::string command = "cd " + shell_quote(dir.path()) + " && " + shell_quote(VERIFY_COMMAND);
        for (const std::string& a : run.arguments) command.append(" ").append(shell_quote(a));
        const CommandResult r = run_command(command + " module 2>&1");
        EXPECT_EQ(r.status, run.status) << command << "\n" << r.output;
        EXPECT_NE(r.output.find(run.output), std::string::npos) << command << "\n" << r.output;
        for (const Site& s : run.sites) {
            EXPECT_TRUE(reports(r.output, s)) << s.function << ": " << s.call_and_class << "\n" << r.output;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Shapes, VerifyCallers, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& param) { return std::string(param.param.name); });

}  // namespace
