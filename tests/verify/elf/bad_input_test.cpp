// SPDX-License-Identifier: MIT
// The command on inputs it cannot read, or that a linker would refuse to
// read, each a file of bad_inputs/: refused with exit 2 and a message naming
// the file and what of it could not be read, never read as something else,
// waited on or read out of bounds; or, where it reads, the verdict it should
// have. A hang fails by the test's timeout.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>

#include "tests/support/command.h"
#include "tests/support/scratch_dir.h"

namespace {

struct Case {
    const char* file;
    int status;
    const char* output;  // a part of what it prints
};

const Case kCases[] = {
    // Objects whose tables run past the file or link where no table is.
    {"section_past_end.o", 2, "section_past_end.o: section 4 (.text.__syscall_ret), 1504 bytes at +0x40, runs past"},
    {"section_offset_wraps.o", 2,
     "section_offset_wraps.o: section 4 (.text.__syscall_ret), 49 bytes at "
     "+0xfffffffffffffff0, runs past"},
    {"truncated.o", 2, "truncated.o: 12 section headers of 64 bytes at +0x2e0 run past the end"},
    {"shstrndx_past_sections.o", 2, "shstrndx_past_sections.o: e_shstrndx 99 names no string table"},
    {"shstrndx_not_strtab.o", 2, "shstrndx_not_strtab.o: e_shstrndx 9 names no string table"},
    {"section_name_past_names.o", 2, "section_name_past_names.o: section 4 has no name in the section names"},
    {"symtab_entsize_zero.o", 2, "symtab_entsize_zero.o: .symtab has entries of 0 bytes in 192, not of 24"},
    {"symtab_links_no_strtab.o", 2, "(.symtab) links to section 9, which is no string table"},
    {"symbol_name_past_strtab.o", 2, "symbol 7 of .symtab has no name in its string table"},
    {"symbol_section_past_sections.o", 2, "(__syscall_ret) is defined in section 200, past the 12 sections"},
    {"rela_entsize_zero.o", 2, ".rela.text.__syscall_ret has entries of 0 bytes in 24, not of 24"},
    {"rela_links_past_sections.o", 2, ".rela.text.__syscall_ret links to section 99, which is no symbol table"},
    {"rela_applies_past_sections.o", 2, ".rela.text.__syscall_ret applies to section 99, past the 12 sections"},
    {"relocation_symbol_past_symtab.o", 2, "relocation 0 names symbol 1000, past the 8 of .symtab"},
    // Offsets near 2^64, where a check that adds before it compares wraps:
    // read, and refused by their rules (a relocation past its section by
    // the table entries' rule, before any rule reads it).
    {"accessor_call_offset_wraps.o", 1,
     "broken: table entries: section 5 (.rela.text.__syscall_ret) entry 0 patches +0xfffffffffffffffe, beyond the "
     "0x31 bytes of section 4 (.text.__syscall_ret)"},
    {"ibt_entry_wraps.o", 1,
     "broken: IBT entry: the object carries the IBT mark, but __syscall_ret at +0xfffffffffffffffe does not start "
     "with endbr64"},
    // Compressed sections: refused before anything decompresses them where
    // the header claims more than the bytes can make, or than the budget.
    {"compressed_size_bomb.o", 2,
     "compressed_size_bomb.o: .debug_info claims 1099511627776 bytes decompressed, more than its 17 compressed "
     "bytes can make"},
    {"zlib_ratio_bomb.o", 2,
     "zlib_ratio_bomb.o: .debug_info claims 276824064 bytes decompressed, past the budget of 268435456 bytes"},
    {"zstd_ratio_bomb.o", 2,
     "zstd_ratio_bomb.o: .debug_info claims 1073741824 bytes decompressed, past the budget of 268435456 bytes"},
    // A stream that makes more than its header claims stops there.
    {"zlib_claims_less.o", 1,
     "broken: section flags: section 12 (.debug_info) is compressed, but does not decompress to the 4096 bytes its "
     "header gives"},
    // 4 Mi units no reader reads: read no further than 10,000, of which the
    // first findings, and a count of the rest.
    {"debug_info_zeros.o", 1,
     "broken: debugging information: a compilation unit libdw cannot read at +0x20\n"
     "broken: debugging information: and 9991 more, not listed\n10001 broken\n"},
    // DIEs nested 200,000 deep: walked no deeper than a unit of the routine's goes.
    {"dies_nested_deep.o", 1,
     "broken: debugging information: DIEs nested deeper than 64 at +0x4c, far more than an object of the routine's "
     "has: not read further\n1 broken"},
    // Archives: member headers, sizes, names and the index.
    {"member_size_negative.a", 2, "member_size_negative.a: the member header at +0x310 is no member header"},
    {"member_size_leading_space.a", 2, "the member header at +0x310 is no member header (size field \" 1504"},
    {"member_size_not_decimal.a", 2, "the member header at +0x310 is no member header (size field \"0x5b0"},
    {"member_size_past_end.a", 2, "member_size_past_end.a: member right.o, 1604 bytes at +0x34c, runs past the end"},
    {"member_header_truncated.a", 2, "the member header at +0x310 is cut short by the end of the file"},
    {"member_header_no_terminator.a", 2, "the member header at +0x310 is no member header"},
    {"member_unpadded.a", 2, "member odd, 1 bytes at +0x6b2, runs past the end of the file"},
    {"member_section_past_member.a", 2,
     "member_section_past_member.a(right.o): section 11, 912 bytes at +0x278, runs past the end of the file's 1504"},
    {"long_name_missing.a", 2, "names its member /99, which no long name is"},
    {"member_nameless.a", 2, "member_nameless.a: the member header at +0x310 names no member"},
    {"index_count_past_index.a", 2, "its index of 32 bytes cannot hold the 2147483647 symbols it counts"},
    {"index_sends_nowhere.a", 2, "its index sends __syscall_ret to +0xb, where no member starts"},
    {"index_names_unterminated.a", 2, "its index names 1 of the 2 symbols it counts"},
    {"index_not_first.a", 2, "holds an index, which only the first member may be"},
    // The walk's object is right, but a link would take another, or none.
    {"index_sends_routine_elsewhere.a", 1,
     "broken: routine symbol: the index of " BAD_INPUTS "/index_sends_routine_elsewhere.a sends __syscall_ret to "
     "other.o, not to right.o that defines it"},
    {"no_index.a", 1, "does not send __syscall_ret to right.o: a link does not take it from the archive"},
    // Thin archives: members that cannot be read, cycles, nesting.
    {"thin_names_missing.a", 2,
     "thin_names_missing.a: its member missing.o: cannot open " BAD_INPUTS "/missing.o: No such file or directory"},
    {"thin_names_directory.a", 2, "thin_names_directory.a: its member .: " BAD_INPUTS "/. is a directory"},
    {"thin_names_itself.a", 2, "thin_names_itself.a is a thin archive that names itself, or one that names it"},
    {"thin_cycle_a.a", 2, "its member thin_cycle_a.a: " BAD_INPUTS "/thin_cycle_a.a is a thin archive that names"},
    {"thin_cycle_b.a", 2, "its member thin_cycle_b.a: " BAD_INPUTS "/thin_cycle_b.a is a thin archive that names"},
    {"thin_member_size_negative.a", 2, "the member header at +0x5a is no member header (size field \"-60"},
    {"thin_nested_1.a", 2, "thin_nested_9.a: thin archives nested deeper than 8"},
    {"thin_nested_2.a", 0, "every rule holds"},
    {"thin_nested_9.a", 0, "thin_nested_9.a(right.o): no ceilings"},
    {"right.o", 0, "every rule holds"},
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.file; }

struct Outcome {
    int status;
    std::string output;
};

Outcome verify(const std::string& path) {
    const CommandResult r = run_command(shell_quote(VERIFY_COMMAND) + " --no-ceilings " + shell_quote(path) + " 2>&1");
    return {r.status, r.output};
}

class BadInput : public testing::TestWithParam<Case> {};

TEST_P(BadInput, IsRefusedNamingWhatCannotBeRead) {
    const Case& c = GetParam();
    const Outcome r = verify(std::string(BAD_INPUTS) + "/" + c.file);
    EXPECT_EQ(r.status, c.status) << r.output;
    EXPECT_NE(r.output.find(c.output), std::string::npos) << "expected: " << c.output << "\nprinted:\n" << r.output;
    // However many findings: a page or two.
    EXPECT_LT(r.output.size(), 8192U) << r.output.substr(0, 8192);
}

INSTANTIATE_TEST_SUITE_P(Files, BadInput, testing::ValuesIn(kCases), [](const testing::TestParamInfo<Case>& param) {
    std::string name = param.param.file;
    std::replace(name.begin(), name.end(), '.', '_');
    return name;
});

// Every file of the corpus is a case above, or it would go untried; the
// nested thin archives between the ends are tried through those ends.
TEST(BadInputs, EveryFileIsACase) {
    for (const auto& entry : std::filesystem::directory_iterator(BAD_INPUTS)) {
        const std::string name = entry.path().filename().string();
        if (name == "make_bad_inputs.py" || name.rfind("thin_nested_", 0) == 0) continue;
        EXPECT_TRUE(std::any_of(std::begin(kCases), std::end(kCases), [&](const Case& c) { return name == c.file; }))
            << name << " is no case";
    }
}

// What cannot be kept as a file of the corpus: a FIFO, given or named by a
// thin archive, which opening for reading would wait on for a writer; a
// directory; a file that is not there.
class SpecialFile : public testing::Test {
protected:
    const ScratchDir scratch_;
    const std::string& dir_ = scratch_.path();
};

TEST_F(SpecialFile, AFifoIsRefusedWithoutWaiting) {
    const std::string fifo = dir_ + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const Outcome r = verify(fifo);
    EXPECT_EQ(r.status, 2) << r.output;
    EXPECT_NE(r.output.find(fifo + " is a FIFO, not a regular file"), std::string::npos) << r.output;
}

TEST_F(SpecialFile, AFifoAThinArchiveNamesIsRefusedWithoutWaiting) {
    ASSERT_EQ(mkfifo((dir_ + "/fifo").c_str(), 0600), 0);
    const std::string archive = dir_ + "/thin.a";
    std::ofstream(archive, std::ios::binary) << "!<thin>\n"
                                             << "fifo/           0           0     0     644     0         `\n";
    const Outcome r = verify(archive);
    EXPECT_EQ(r.status, 2) << r.output;
    EXPECT_NE(r.output.find(archive + ": its member fifo: " + dir_ + "/fifo is a FIFO, not a regular file"),
              std::string::npos)
        << r.output;
}

TEST_F(SpecialFile, ADirectoryIsRefusedAsOne) {
    const Outcome r = verify(dir_);
    EXPECT_EQ(r.status, 2) << r.output;
    EXPECT_NE(r.output.find(dir_ + " is a directory, not a regular file"), std::string::npos) << r.output;
}

TEST_F(SpecialFile, AMissingFileNamesTheReason) {
    const Outcome r = verify(dir_ + "/missing.o");
    EXPECT_EQ(r.status, 2) << r.output;
    EXPECT_NE(r.output.find("cannot open " + dir_ + "/missing.o: No such file or directory"), std::string::npos)
        << r.output;
}

}  // namespace
