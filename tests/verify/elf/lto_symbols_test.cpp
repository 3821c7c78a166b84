// SPDX-License-Identifier: MIT
// What an object of intermediate code defines, by its own symbol table: GCC's
// and clang's -flto objects of one source, compiled here, and every prefix of
// the bitcode file, which the reader refuses or reads without reading past it.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/support/command.h"
#include "tests/support/scratch_dir.h"
#include "verify/elf/elf_view.h"
#include "verify/elf/lto_symbols.h"

namespace syscall_ret::verify {
namespace {

// A definition, a weak one, a variable, a common one, a static function
// (none of the table's) and a reference (needed, not defined).
constexpr char kSource[] =
    "extern long needed(long); static long local(long a) { return needed(a); }"
    " long sys_close(long fd) { return local(fd); } __attribute__((weak)) long weak_one(void) { return 1; }"
    " int variable = 3; __attribute__((common)) int common_one;";
const std::vector<std::string> kDefined = {"common_one", "sys_close", "variable", "weak_one"};

std::string compile(const ScratchDir& dir, const std::string& compiler) {
    const std::string object = dir.file(compiler + ".o");
    const std::string command = "echo " + shell_quote(kSource) + " | " + compiler +
                                " -O2 -flto -fcommon -x c -c - -o " + shell_quote(object) + " 2>&1";
    const CommandResult r = run_command(command);
    EXPECT_EQ(r.status, 0) << command << "\n" << r.output;
    return object;
}

std::vector<std::string> sorted(std::vector<std::string> names) {
    std::sort(names.begin(), names.end());
    return names;
}

TEST(LtoSymbols, GccTableNamesWhatTheObjectDefines) {
    const ScratchDir dir;
    std::string error;
    const ElfView elf = read_elf(compile(dir, "gcc"), error);
    ASSERT_EQ(error, "");
    const auto defined = gcc_lto_definitions(elf);
    ASSERT_TRUE(defined.has_value());
    EXPECT_EQ(sorted(*defined), kDefined);
    // A table cut short is no table.
    ElfView cut = elf;
    for (ElfSection& s : cut.sections) {
        if (s.name.rfind(".gnu.lto_.symtab.", 0) == 0) s.bytes = s.bytes.first(s.bytes.size() - 1);
    }
    EXPECT_FALSE(gcc_lto_definitions(cut).has_value());
}

TEST(LtoSymbols, BitcodeTableNamesWhatTheFileDefines) {
    const ScratchDir dir;
    std::ifstream in(compile(dir, "clang"), std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    const auto defined = bitcode_definitions(bytes);
    ASSERT_TRUE(defined.has_value());
    EXPECT_EQ(sorted(*defined), kDefined);
    // Every prefix: none, or what the whole file defines (the tables come
    // last, so a prefix that holds them holds them whole).
    for (std::size_t size = 0; size < bytes.size(); ++size) {
        const auto part = bitcode_definitions(std::string_view(bytes).substr(0, size));
        if (part) {
            EXPECT_EQ(sorted(*part), kDefined) << "the first " << size << " bytes";
        }
    }
}

}  // namespace
}  // namespace syscall_ret::verify
