// SPDX-License-Identifier: MIT
// The command on hand-written objects and archives: its exit status and the
// rules it names, or why it checked nothing.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include "tests/support/command.h"
#include "tests/support/scratch_dir.h"
#include "tests/verify/fixtures/fixtures.h"
#include "verify/elf/elf_view.h"
#include "verify/rules/routine_facts.h"

namespace {

using namespace syscall_ret::verify;

const std::string kRight = contract_fixture("right").object;
const std::string kWeakRoutine = contract_fixture("weak_routine").object;
const std::string kSlimLto = contract_fixture("slim_lto").object;
const std::string kSlimWrappers = contract_fixture("slim_lto_wrappers").object;

// The ceilings line the command prints for the wrong routine when the build
// names `compiler`: the facts' ceilings for it, each path one instruction
// more where the object carries the IBT mark, as the build's C flags decide.
std::string ceilings_line(const std::string& compiler) {
    std::string error;
    const ElfView elf = read_elf(WRONG_ROUTINE, error);
    const long entry = (elf.x86_features & 1U) != 0 ? 1 : 0;  // GNU_PROPERTY_X86_FEATURE_1_IBT
    for (const CompilerCeilings& c : syscall_ret_facts().ceilings) {
        if (c.compiler != compiler) continue;
        return ": " + compiler + ", ceilings: success " + std::to_string(c.ceilings.success_instructions + entry) +
               " instructions, failure " + std::to_string(c.ceilings.failure_instructions + entry) + " instructions";
    }
    return "no ceilings for " + compiler + (error.empty() ? "" : ": " + error);
}

struct Case {
    const char* name;
    std::vector<std::string> arguments;
    int status;
    std::string output;  // a part of what it prints
};

const std::vector<Case> kCases = {
    {"right_without_ceilings", {"--no-ceilings", kRight}, 0, "every rule holds"},
    {"right_prints_its_paths",
     {"--no-ceilings", kRight},
     0,
     "success path: 4 instructions, 0 stack writes, raw 0x0 to 0xfffffffffffff000\n"
     "failure path: 14 instructions, 3 stack writes, raw 0xfffffffffffff001 to 0xffffffffffffffff\n"},
    // What the check did, as the reader, the explorer and the solver count it.
    {"stats_one_read_one_exploration",
     {"--no-ceilings", "--stats", kRight},
     0,
     "failure path: 14 instructions, 3 stack writes, raw 0xfffffffffffff001 to 0xffffffffffffffff\n"
     "work: 1 read, 1 code find, 1 exploration, "},
    // Hand-written, the object names no compiler.
    {"right_names_no_compiler", {kRight}, 2, "the ceilings need the compiler that made it named"},
    {"unknown_compiler", {"--compiler", "icc", kRight}, 2, "no ceilings are known for the compiler icc"},
    // A .comment that names both compilers decides neither; one naming GCC
    // among other entries decides GCC, whose ceilings the hand-written
    // routine's failure path passes.
    {"comment_names_both_compilers",
     {contract_fixture("comment_names_both_compilers").object},
     2,
     "the .comment section names both compilers the ceilings are known for"},
    {"comment_names_gcc",
     {contract_fixture("comment_names_gcc").object},
     1,
     ": gcc, ceilings: success 4 instructions, failure 12 instructions"},
    {"right_above_the_ceilings",
     {"--compiler", "GNU", kRight},
     1,
     "broken: translation proof/ceilings: failure path: 14 instructions, ceiling 12"},
    // The compiler the build names decides the ceilings; the wrong routine,
    // assembled, has no .comment to say otherwise.
    {"the_build_names_gcc", {"--compiler", "g++-14", WRONG_ROUTINE}, 1, ceilings_line("gcc")},
    {"the_build_names_clang", {"--compiler", "/usr/bin/clang++-19", WRONG_ROUTINE}, 1, ceilings_line("clang")},
    {"weak_routine",
     {"--no-ceilings", kWeakRoutine},
     1,
     "broken: routine symbol: __syscall_ret is weak, not global\n1 broken\n"},
    {"wrong_routine",
     {"--no-ceilings", WRONG_ROUTINE},
     1,
     "broken: translation proof/failure inputs: the accessor is called for a successful raw result"},
    // A library built with -flto: intermediate code, no machine code.
    {"slim_lto_object",
     {"--no-ceilings", kSlimLto},
     1,
     "broken: intermediate code: " + kSlimLto +
         " holds GCC's LTO bytecode (.gnu.lto___syscall_ret.0.0), and no machine code, as a build with -flto "
         "makes it"},
    {"unreadable", {"/nonexistent/routine.o"}, 2, "cannot open /nonexistent/routine.o"},
    {"not_an_object", {"--no-ceilings", NOT_AN_OBJECT}, 2, "is neither an ELF object nor an archive"},
    {"no_object", {"--no-ceilings"}, 2, "no object given"},
    {"two_objects", {kRight, kRight}, 2, "unexpected argument"},
    {"unknown_option", {"--fast", kRight}, 2, "unexpected argument --fast"},
    // What the build chose, in the command's words.
    {"marks_the_build_asked_for",
     {"--no-ceilings", "--marks", "ibt", kRight},
     1,
     "broken: properties: the object carries the marks 0x0 (IBT 0x1, SHSTK 0x2), the build asked for 0x1"},
    {"no_marks_asked_for", {"--no-ceilings", "--marks", "none", kRight}, 0, "every rule holds"},
    {"unknown_marks", {"--no-ceilings", "--marks", "ibt,cet", kRight}, 2, "no marks are named ibt,cet"},
    // The walk of system calls reads linked modules alone, and its options go with it.
    {"callers_of_an_object", {"--no-ceilings", "--callers", kRight}, 2, "is no linked module: --callers walks"},
    {"strict_without_callers", {"--no-ceilings", "--strict", kRight}, 2, "--translated and --strict go with --callers"},
    {"translated_without_callers",
     {"--no-ceilings", "--translated", "mmap", kRight},
     2,
     "--translated and --strict go with --callers"},
    {"unwind_tables_the_build_ships_none_of",
     {"--no-ceilings", "--no-unwind-tables", kRight},
     1,
     "broken: unwind tables: the build ships no unwind tables, and the object carries .eh_frame\n1 broken"},
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

struct Outcome {
    int status;
    std::string output;
};

Outcome verify(const std::vector<std::string>& arguments) {
    std::string command = shell_quote(VERIFY_COMMAND);
    for (const std::string& a : arguments) command.append(" ").append(shell_quote(a));
    const CommandResult r = run_command(command + " 2>&1");
    return {r.status, r.output};
}

class VerifyCommand : public testing::TestWithParam<Case> {};

TEST_P(VerifyCommand, ExitsAndNamesTheBrokenRule) {
    const Case& c = GetParam();
    const Outcome r = verify(c.arguments);
    EXPECT_EQ(r.status, c.status) << r.output;
    EXPECT_NE(r.output.find(c.output), std::string::npos) << "expected: " << c.output << "\nprinted:\n" << r.output;
}

INSTANTIATE_TEST_SUITE_P(HandWrittenObjects, VerifyCommand, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& param) { return std::string(param.param.name); });

// An archive of a library's objects: the one that defines the routine is checked.
class VerifyArchive : public testing::Test {
protected:
    // An archive of `objects`, named after the test, in a directory of its
    // own; a thin one holds their paths only, as Meson makes a library's
    // archive in its build.
    std::string archive(const std::vector<std::string>& objects, bool thin = false) {
        const std::string path =
            dir_.file(std::string(testing::UnitTest::GetInstance()->current_test_info()->name()) + ".a");
        std::remove(path.c_str());
        std::string command = std::string(thin ? "ar rcT " : "ar rc ") + shell_quote(path);
        for (const std::string& o : objects) command.append(" ").append(shell_quote(o));
        command += " 2>/dev/null";  // the plugins' complaints of what is no code of theirs
        EXPECT_EQ(run_command(command).status, 0) << command;
        return path;
    }

    const ScratchDir dir_;
};

TEST_F(VerifyArchive, ChecksTheObjectThatDefinesTheRoutine) {
    const Outcome r = verify({"--no-ceilings", archive({PROVER_FIXTURES, kRight})});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("ChecksTheObjectThatDefinesTheRoutine.a(right.S.o): no ceilings"), std::string::npos)
        << r.output;
}

TEST_F(VerifyArchive, ReadsTheObjectsOfAThinArchive) {
    const Outcome right = verify({"--no-ceilings", "--stats", archive({PROVER_FIXTURES, kRight}, true)});
    EXPECT_EQ(right.status, 0) << right.output;
    EXPECT_NE(right.output.find("ReadsTheObjectsOfAThinArchive.a(right.S.o): no ceilings"), std::string::npos)
        << right.output;
    // The archive, then each member's own file, once.
    EXPECT_NE(right.output.find("work: 3 reads, 1 code find, 1 exploration, "), std::string::npos) << right.output;
    const Outcome wrong = verify({"--no-ceilings", archive({PROVER_FIXTURES, WRONG_ROUTINE}, true)});
    EXPECT_EQ(wrong.status, 1) << wrong.output;
}

TEST_F(VerifyArchive, FailsOnAWrongRoutineAmongOtherObjects) {
    const Outcome r = verify({"--no-ceilings", archive({PROVER_FIXTURES, WRONG_ROUTINE})});
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_NE(r.output.find("broken: translation proof/result: rax is not the translated result"), std::string::npos)
        << r.output;
}

// Intermediate code before the proved object takes the routine's place in
// a link with the plugin, which reads the members in order.
TEST_F(VerifyArchive, FailsWhenIntermediateCodeComesBeforeTheRoutine) {
    const Outcome slim = verify({"--no-ceilings", archive({kSlimLto, kRight})});
    EXPECT_EQ(slim.status, 1) << slim.output;
    EXPECT_NE(slim.output.find("broken: intermediate code: "), std::string::npos) << slim.output;
    EXPECT_NE(slim.output.find("(slim_lto.S.o) holds GCC's LTO bytecode"), std::string::npos) << slim.output;
    EXPECT_NE(slim.output.find("1 broken\n"), std::string::npos) << slim.output;

    // An LLVM bitcode member of an archive without an index: nothing but
    // the plugin tells what it defines.
    const std::string bitcode = dir_.file("routine.bc.o");
    std::ofstream(bitcode, std::ios::binary) << "BC\xc0\xde" << std::string(60, '\0');
    const std::string unindexed = dir_.file("unindexed.a");
    ASSERT_EQ(run_command("ar rcS " + shell_quote(unindexed) + " " + shell_quote(bitcode) + " " + shell_quote(kRight) +
                          " 2>/dev/null")
                  .status,
              0);
    const Outcome llvm = verify({"--no-ceilings", unindexed});
    EXPECT_EQ(llvm.status, 1) << llvm.output;
    EXPECT_NE(llvm.output.find("(routine.bc.o) holds an LLVM bitcode file (clang -flto)"), std::string::npos)
        << llvm.output;
    // In an indexed archive whose index names the routine elsewhere, it
    // stands for nothing the proof covers.
    const Outcome indexed = verify({"--no-ceilings", archive({bitcode, kRight})});
    EXPECT_EQ(indexed.status, 0) << indexed.output;
}

// A library's intermediate code beside the routine's object is judged by
// what it defines: by the archive index, else by its own LTO symbol table.
TEST_F(VerifyArchive, JudgesIntermediateCodeByWhatItDefines) {
    struct Archive {
        const char* name;
        std::vector<std::string> members;
        bool indexed;
        int status;
        std::string present, absent;
    };
    const std::string intermediate = "broken: intermediate code: ";
    // clang's bitcode of a wrapper and of a routine, each with its symbol table.
    const std::string wrapper_bc = dir_.file("wrapper.bc.o"), routine_bc = dir_.file("routine.bc.o");
    for (const auto& [object, source] : {std::pair{wrapper_bc, "long sys_close(int fd) { return fd; }"},
                                         std::pair{routine_bc, "long __syscall_ret(unsigned long r) { return r; }"}}) {
        const std::string compile =
            "echo " + shell_quote(source) + " | clang -O2 -flto -x c -c - -o " + shell_quote(object) + " 2>&1";
        ASSERT_EQ(run_command(compile).status, 0) << compile;
    }
    const std::vector<Archive> archives = {
        {"wrappers_indexed", {kSlimWrappers, kRight}, true, 0, "every rule holds", intermediate},
        {"wrappers_after_the_routine", {kRight, kSlimWrappers}, true, 0, "every rule holds", intermediate},
        // Without an index a link takes nothing from it (the rule routine
        // symbol), but the table still says what the member defines.
        {"wrappers_unindexed", {kSlimWrappers, kRight}, false, 1, "does not send __syscall_ret", intermediate},
        {"routine_unindexed",
         {kSlimLto, kRight},
         false,
         1,
         "(slim_lto.S.o) holds GCC's LTO bytecode (.gnu.lto___syscall_ret.0.0), and no machine code, as a build "
         "with -flto makes it, and its LTO symbol table defines __syscall_ret",
         "every rule holds"},
        {"bitcode_wrapper_unindexed", {wrapper_bc, kRight}, false, 1, "does not send __syscall_ret", intermediate},
        {"bitcode_routine_unindexed",
         {routine_bc, kRight},
         false,
         1,
         "(routine.bc.o) holds an LLVM bitcode file (clang -flto), and no machine code, as a build with -flto makes "
         "it, and its bitcode symbol table defines __syscall_ret",
         "every rule holds"},
    };
    for (const Archive& a : archives) {
        const std::string path = dir_.file(std::string(a.name) + ".a");
        std::string command = std::string(a.indexed ? "ar rc " : "ar rcS ") + shell_quote(path);
        for (const std::string& o : a.members) command.append(" ").append(shell_quote(o));
        ASSERT_EQ(run_command(command + " 2>/dev/null").status, 0) << command;
        const Outcome r = verify({"--no-ceilings", path});
        EXPECT_EQ(r.status, a.status) << a.name << ": " << r.output;
        EXPECT_NE(r.output.find(a.present), std::string::npos) << a.name << ": " << r.output;
        EXPECT_EQ(r.output.find(a.absent), std::string::npos) << a.name << ": " << r.output;
    }
}

// Without the routine's object, the archive of a library built with -flto
// is named as that, with the object's exit status.
TEST_F(VerifyArchive, NamesALibraryBuiltWithLto) {
    const Outcome r = verify({"--no-ceilings", archive({PROVER_FIXTURES, kSlimLto})});
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_NE(r.output.find("broken: intermediate code: "), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("(slim_lto.S.o) holds GCC's LTO bytecode"), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find("0 objects of"), std::string::npos) << r.output;
}

// Without an index a link takes no object from the archive, whatever its
// members define.
TEST_F(VerifyArchive, FailsWhenNoIndexSendsALinkToTheRoutine) {
    const std::string unindexed = dir_.file("unindexed.a");
    ASSERT_EQ(
        run_command("ar rcS " + shell_quote(unindexed) + " " + shell_quote(PROVER_FIXTURES) + " " + shell_quote(kRight))
            .status,
        0);
    const Outcome r = verify({"--no-ceilings", unindexed});
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_NE(r.output.find("broken: routine symbol: the index of " + unindexed +
                            " does not send __syscall_ret to right.S.o"),
              std::string::npos)
        << r.output;
}

TEST_F(VerifyArchive, FailsWhenTwoObjectsDefineTheRoutine) {
    const Outcome r = verify({"--no-ceilings", archive({kRight, kWeakRoutine})});
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_NE(r.output.find("broken: routine symbol: 2 objects of"), std::string::npos) << r.output;
}

TEST_F(VerifyArchive, FailsWhenNoObjectDefinesTheRoutine) {
    const Outcome r = verify({"--no-ceilings", archive({PROVER_FIXTURES})});
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_NE(r.output.find("broken: routine symbol: 0 objects of"), std::string::npos) << r.output;
}

// A compiler named by any name it is called by: the verifier asks the
// command which compiler it runs, whatever its name says; one it cannot run
// is known by its name alone.
TEST(VerifyCompilerName, IsTheCompilerTheCommandRuns) {
    const ScratchDir dir;
    const std::string gcc = run_command("command -v gcc").output, clang = run_command("command -v clang++").output;
    ASSERT_FALSE(gcc.empty() || clang.empty()) << "the tests need gcc and clang++ on PATH";
    const std::string setup = "cd " + shell_quote(dir.path()) + " && ln -s " + clang.substr(0, clang.size() - 1) +
                              " c++ && ln -s c++ g++ && ln -s " + gcc.substr(0, gcc.size() - 1) +
                              " cc && printf '#!/bin/sh\\nexec cc \"$@\"\\n' >wrapper && "
                              "printf '#!/bin/sh\\necho \"#define __GNUC__ 12\"; echo \"#define __NVCOMPILER 1\"\\n' "
                              ">other && printf '#!/bin/sh\\nexit 1\\n' >failing && chmod +x wrapper other failing";
    ASSERT_EQ(run_command(setup).status, 0) << setup;
    struct Name {
        std::string compiler;
        int status;
        std::string output;
    };
    const std::vector<Name> names = {
        {"c++", 1, ceilings_line("clang")},                            // an alternatives link, found on PATH
        {dir.file("c++"), 1, ceilings_line("clang")},                  // by its path
        {"g++", 1, ceilings_line("clang")},                            // named like GCC, running clang
        {"cc", 1, ceilings_line("gcc")},                               // a C compiler's name
        {dir.file("wrapper"), 1, ceilings_line("gcc")},                // a script that runs one
        {"other", 2, "no ceilings are known for the compiler other"},  // another vendor's GNU C
        {"failing", 2, "no ceilings are known for the compiler failing"},
        {"clang++-99", 1, ceilings_line("clang")},  // not on this machine: by its name
        {"/no/such/g++-99", 1, ceilings_line("gcc")},
    };
    for (const Name& n : names) {
        const CommandResult r =
            run_command("PATH=" + shell_quote(dir.path()) + ":\"$PATH\" " + shell_quote(VERIFY_COMMAND) +
                        " --compiler " + shell_quote(n.compiler) + " " + shell_quote(WRONG_ROUTINE) + " 2>&1");
        EXPECT_EQ(r.status, n.status) << n.compiler << ": " << r.output;
        EXPECT_NE(r.output.find(n.output), std::string::npos) << n.compiler << ": expected " << n.output << "\n"
                                                              << r.output;
    }
}

}  // namespace
