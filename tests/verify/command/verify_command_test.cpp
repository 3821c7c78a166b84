// SPDX-License-Identifier: MIT
// The command on hand-written objects and archives: its exit status and the
// rules it names, or why it checked nothing.
#include <gtest/gtest.h>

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

// An archive of a library's objects: the one that defines the routine is
// checked, and how a link would take it decides with the rest. Each case an
// archive's make-up: its members in order, and whether it is indexed (ar rc),
// unindexed (ar rcS) or thin (ar rcT), which holds their paths only, as Meson
// makes a library's archive in its build.
enum class Kind { indexed, unindexed, thin };

struct Archive {
    const char* name;                  // of the case and of its archive, name.a
    std::vector<std::string> members;  // paths, or the names of those the test makes (made_member)
    Kind kind;
    std::vector<std::string> options;  // before the archive
    int status;
    // Parts of what the command prints, and parts it must not print; %A
    // stands for the archive's path.
    std::vector<std::string> present, absent = {};
};

void PrintTo(const Archive& a, std::ostream* os) { *os << a.name; }

// Members the test makes, of intermediate code: a file that starts as LLVM
// bitcode does and holds nothing else, and clang's bitcode of a wrapper
// and of a routine, each with its symbol table.
const char* const kBitcodeStub = "stub.bc.o";
const char* const kWrapperBitcode = "wrapper.bc.o";
const char* const kRoutineBitcode = "routine.bc.o";

const std::string kIntermediate = "broken: intermediate code: ";
const std::string kSlimLtoHeld = "(slim_lto.S.o) holds GCC's LTO bytecode";

const std::vector<Archive> kArchives = {
    {"defines_the_routine",
     {PROVER_FIXTURES, kRight},
     Kind::indexed,
     {},
     0,
     {"defines_the_routine.a(right.S.o): no ceilings", "every rule holds"}},
    // The archive, then each member's own file, once.
    {"thin",
     {PROVER_FIXTURES, kRight},
     Kind::thin,
     {"--stats"},
     0,
     {"thin.a(right.S.o): no ceilings", "work: 3 reads, 1 code find, 1 exploration, "}},
    {"thin_wrong_routine",
     {PROVER_FIXTURES, WRONG_ROUTINE},
     Kind::thin,
     {},
     1,
     {"broken: translation proof/result: rax is not the translated result"}},
    {"wrong_routine_among_other_objects",
     {PROVER_FIXTURES, WRONG_ROUTINE},
     Kind::indexed,
     {},
     1,
     {"broken: translation proof/result: rax is not the translated result"}},
    // Intermediate code before the proved object takes the routine's place
    // in a link with the plugin, which reads the members in order.
    {"intermediate_code_before_the_routine",
     {kSlimLto, kRight},
     Kind::indexed,
     {},
     1,
     {kIntermediate, kSlimLtoHeld, "1 broken\n"}},
    // An LLVM bitcode member of an archive without an index: nothing but
    // the plugin tells what it defines.
    {"bitcode_unindexed",
     {kBitcodeStub, kRight},
     Kind::unindexed,
     {},
     1,
     {"(stub.bc.o) holds an LLVM bitcode file (clang -flto)"}},
    // In an indexed archive whose index names the routine elsewhere, it
    // stands for nothing the proof covers.
    {"bitcode_indexed", {kBitcodeStub, kRight}, Kind::indexed, {}, 0, {"every rule holds"}},
    // A library's intermediate code beside the routine's object is judged
    // by what it defines: by the archive index, else by its own LTO symbol
    // table.
    {"wrappers_indexed", {kSlimWrappers, kRight}, Kind::indexed, {}, 0, {"every rule holds"}, {kIntermediate}},
    {"wrappers_after_the_routine",
     {kRight, kSlimWrappers},
     Kind::indexed,
     {},
     0,
     {"every rule holds"},
     {kIntermediate}},
    // Without an index a link takes nothing from it (the rule routine
    // symbol), but the table still says what the member defines.
    {"wrappers_unindexed",
     {kSlimWrappers, kRight},
     Kind::unindexed,
     {},
     1,
     {"does not send __syscall_ret"},
     {kIntermediate}},
    {"routine_unindexed",
     {kSlimLto, kRight},
     Kind::unindexed,
     {},
     1,
     {"(slim_lto.S.o) holds GCC's LTO bytecode (.gnu.lto___syscall_ret.0.0), and no machine code, as a build with "
      "-flto makes it, and its LTO symbol table defines __syscall_ret"},
     {"every rule holds"}},
    {"bitcode_wrapper_unindexed",
     {kWrapperBitcode, kRight},
     Kind::unindexed,
     {},
     1,
     {"does not send __syscall_ret"},
     {kIntermediate}},
    {"bitcode_routine_unindexed",
     {kRoutineBitcode, kRight},
     Kind::unindexed,
     {},
     1,
     {"(routine.bc.o) holds an LLVM bitcode file (clang -flto), and no machine code, as a build with -flto makes "
      "it, and its bitcode symbol table defines __syscall_ret"},
     {"every rule holds"}},
    // Without the routine's object, the archive of a library built with
    // -flto is named as that, with the object's exit status.
    {"library_built_with_lto",
     {PROVER_FIXTURES, kSlimLto},
     Kind::indexed,
     {},
     1,
     {kIntermediate, kSlimLtoHeld},
     {"0 objects of"}},
    // Without an index a link takes no object from the archive, whatever
    // its members define.
    {"no_index",
     {PROVER_FIXTURES, kRight},
     Kind::unindexed,
     {},
     1,
     {"broken: routine symbol: the index of %A does not send __syscall_ret to right.S.o"}},
    {"two_objects_define_the_routine",
     {kRight, kWeakRoutine},
     Kind::indexed,
     {},
     1,
     {"broken: routine symbol: 2 objects of"}},
    {"no_object_defines_the_routine",
     {PROVER_FIXTURES},
     Kind::indexed,
     {},
     1,
     {"broken: routine symbol: 0 objects of"}},
};

// The member of that name the test makes in `dir`; an error when it could not.
std::string made_member(const ScratchDir& dir, const std::string& name, std::string& error) {
    const std::string path = dir.file(name);
    if (name == kBitcodeStub) {
        std::ofstream(path, std::ios::binary) << "BC\xc0\xde" << std::string(60, '\0');
        return path;
    }
    const char* source = name == kWrapperBitcode   ? "long sys_close(int fd) { return fd; }"
                         : name == kRoutineBitcode ? "long __syscall_ret(unsigned long r) { return r; }"
                                                   : nullptr;
    if (source == nullptr) {
        error = "no member " + name + " is made by the test";
        return path;
    }
    const std::string compile =
        "echo " + shell_quote(source) + " | clang -O2 -flto -x c -c - -o " + shell_quote(path) + " 2>&1";
    const CommandResult r = run_command(compile);
    if (r.status != 0) error = compile + "\n" + r.output;
    return path;
}

std::string with_archive(std::string text, const std::string& archive) {
    const std::size_t at = text.find("%A");
    return at == std::string::npos ? text : text.replace(at, 2, archive);
}

class VerifyArchive : public testing::TestWithParam<Archive> {};

TEST_P(VerifyArchive, ExitsAndNamesTheBrokenRule) {
    const Archive& a = GetParam();
    const ScratchDir dir;
    const std::string path = dir.file(std::string(a.name) + ".a");
    std::string command = std::string(a.kind == Kind::indexed ? "ar rc "
                                      : a.kind == Kind::thin  ? "ar rcT "
                                                              : "ar rcS ") +
                          shell_quote(path);
    for (const std::string& m : a.members) {
        std::string error;
        command.append(" ").append(shell_quote(m.find('/') == std::string::npos ? made_member(dir, m, error) : m));
        ASSERT_EQ(error, "");
    }
    // The plugins' complaints of what is no code of theirs go unshown.
    ASSERT_EQ(run_command(command + " 2>/dev/null").status, 0) << command;
    std::vector<std::string> arguments = a.options;
    arguments.insert(arguments.begin(), "--no-ceilings");
    arguments.push_back(path);
    const Outcome r = verify(arguments);
    EXPECT_EQ(r.status, a.status) << r.output;
    for (const std::string& part : a.present) {
        EXPECT_NE(r.output.find(with_archive(part, path)), std::string::npos) << "expected: " << part << "\nprinted:\n"
                                                                              << r.output;
    }
    for (const std::string& part : a.absent) {
        EXPECT_EQ(r.output.find(with_archive(part, path)), std::string::npos)
            << "not expected: " << part << "\nprinted:\n"
            << r.output;
    }
}

INSTANTIATE_TEST_SUITE_P(Archives, VerifyArchive, testing::ValuesIn(kArchives),
                         [](const testing::TestParamInfo<Archive>& param) { return std::string(param.param.name); });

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
