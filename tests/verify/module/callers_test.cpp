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

struct Case {
    const char* name;
    const char* compiler;  // gcc or clang
    std::string build;     // shell commands that make ./module from the objects
    std::vector<std::string> arguments;
    int status;
    std::vector<Site> sites;
    std::string output;  // a part of what the command prints
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// The routine and the accessor as the routine's target compiles them, and
// the shapes of wrappers ($CF: what a case adds to the C wrappers' flags).
const std::string kObjects =
    "flags=\"-std=c++20 -I" SOURCE_DIR
    " -O2 -fno-exceptions -fasynchronous-unwind-tables -fno-lto -fPIC\"\n"
    "$CXX $flags -c " SOURCE_DIR
    "/syscall/syscall_ret.cpp -o r.o\n"
    "$CXX $flags -c " SOURCE_DIR
    "/platform/errno/errno_location.cpp -o e.o\n"
    "for c in right faults; do $CC -O2 -fPIC $CF -c " MODULE_TESTS
    "/callers_$c.c -o $c.o; done\n"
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
const std::vector<std::string> kTranslated = {"--translated", "lib_mmap", "--translated", "kill",
                                              "--translated", "fchmod",   "--translated", "ftruncate",
                                              "--translated", "lseek",    "--translated", "wrong_register_fchown"};

template <typename T>
std::vector<T> operator+(std::vector<T> a, const std::vector<T>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

const std::vector<std::string> kClang = {"--compiler", "clang"};

const std::vector<Case> kCases = {
    {"right_shared_gcc",
     "gcc",
     kShared,
     {"--callers", "--strict"},
     0,
     kRightSites,
     "callers: 7 hands over, 2 untranslated, 1 no return, 0 undecided, 0 changed, 0 translated\nevery rule holds"},
    {"right_shared_clang", "clang", kShared, kClang + std::vector<std::string>{"--callers", "--strict"}, 0, kRightSites,
     "callers: 7 hands over, 2 untranslated, 1 no return, 0 undecided, 0 changed, 0 translated\n"},
    {"right_static_gcc",
     "gcc",
     kStatic,
     {"--callers", "--strict"},
     0,
     kRightSites + std::vector<Site>{{"_start", "exit (60): no return"}},
     "every rule holds"},
    {"right_static_clang", "clang", kStatic, kClang + std::vector<std::string>{"--callers", "--strict"}, 0,
     kRightSites + std::vector<Site>{{"_start", "exit (60): no return"}}, "every rule holds"},
    {"faults_gcc", "gcc", kFaults, {"--callers"}, 1, kFaultSites, "\n6 broken\n"},
    {"faults_clang", "clang", kFaults, kClang + std::vector<std::string>{"--callers"}, 1, kFaultSites, "\n6 broken\n"},
    // Each site named by its function or its system call.
    {"faults_listed_gcc", "gcc", kFaults, std::vector<std::string>{"--callers"} + kTranslated, 0, kListedSites,
     "every rule holds"},
    {"faults_listed_clang", "clang", kFaults, kClang + std::vector<std::string>{"--callers"} + kTranslated, 0,
     kListedSites, "every rule holds"},
    // The inlined wrapper named by the debugging information, and listed by it.
    {"inlined_wrapper_gcc", "gcc", "CF=-g\n" + kObjects + kFaults,
     std::vector<std::string>{"--compiler", "gcc", "--callers", "--translated", "sys2", "--translated",
                              "old_tail_fchmod", "--translated", "fchown"},
     0, kListedSites, "(inlined sys2): mmap (9): translated (listed)"},
    {"inlined_wrapper_clang", "clang", "CF=-g\n" + kObjects + kFaults,
     kClang + std::vector<std::string>{"--callers", "--translated", "sys2", "--translated", "old_tail_fchmod",
                                       "--translated", "fchown"},
     0, kListedSites, "(inlined sys2): mmap (9): translated (listed)"},
    // A library's old tail kept in one member of its archive, linked in.
    {"old_tail_in_archive_gcc",
     "gcc",
     "ar rc lib.a r.o e.o faults-s.o\n$CC -shared -Wl,--whole-archive lib.a -Wl,--no-whole-archive -o module",
     {"--callers"},
     1,
     {{"old_tail_fchmod", "fchmod (91): translated"}},
     "broken: callers/translated elsewhere: "},
    {"jump_table_gcc",
     "gcc",
     "$CC -shared r.o e.o jump_table-s.o -o module",
     {"--callers"},
     0,
     {{"dispatch_wait", "wait4 (61): undecided: an indirect jump"}},
     "(undecided: unchecked)\nevery rule holds"},
    {"jump_table_strict_gcc",
     "gcc",
     "$CC -shared r.o e.o jump_table-s.o -o module",
     {"--callers", "--strict"},
     1,
     {{"dispatch_wait", "wait4 (61): undecided"}},
     "broken: callers/decided: 0x"},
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
    script += std::string("CC=") + (gcc ? GCC_C : CLANG_C) + " CXX=" + (gcc ? GCC_CXX : CLANG_CXX) + "\n";
    if (c.build.find(kObjects) == std::string::npos) script += kObjects;
    script += c.build + "\n";
    const CommandResult built = run_command("sh -c " + shell_quote(script) + " 2>&1");
    ASSERT_EQ(built.status, 0) << script << built.output;

    std::string command = "cd " + shell_quote(dir.path()) + " && " + shell_quote(VERIFY_COMMAND);
    for (const std::string& a : c.arguments) command.append(" ").append(shell_quote(a));
    const CommandResult r = run_command(command + " module 2>&1");
    EXPECT_EQ(r.status, c.status) << r.output;
    EXPECT_NE(r.output.find(c.output), std::string::npos) << r.output;
    for (const Site& s : c.sites)
        EXPECT_TRUE(reports(r.output, s)) << s.function << ": " << s.call_and_class << "\n" << r.output;
}

INSTANTIATE_TEST_SUITE_P(Shapes, VerifyCallers, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& param) { return std::string(param.param.name); });

}  // namespace
