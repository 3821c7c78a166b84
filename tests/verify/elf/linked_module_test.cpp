// SPDX-License-Identifier: MIT
// What the reader keeps of a linked module (its program headers, where its
// sections are loaded) and of an archive's symbol index, which the module
// check and the rule on intermediate code read.
#include <elf.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/support/command.h"
#include "tests/support/scratch_dir.h"
#include "tests/verify/fixtures/fixtures.h"
#include "verify/elf/elf_view.h"

namespace syscall_ret::verify {
namespace {

// The verifier's own command: a program this build linked.
TEST(LinkedModule, ReadsWhereItsCodeIsLoaded) {
    std::string error;
    // The path is the command's own binary, so the segments and addresses checked below come from
    // a real link, not a made-up file.
    const ElfView elf = read_elf(VERIFY_COMMAND, error);
    ASSERT_EQ(error, "");
    // A position-independent executable has type ET_DYN and one linked at a fixed address ET_EXEC;
    // which one comes out depends on the build's flags, so both pass.
    EXPECT_TRUE(elf.file_type == ET_DYN || elf.file_type == ET_EXEC) << elf.file_type;
    const ElfSection* text = elf.section_named(".text");
    ASSERT_NE(text, nullptr);
    int holders = 0;
    for (const ElfSegment& s : elf.segments) {
        // Only a loadable segment that holds all of .text counts. The end is measured by
        // file_size, so the code must lie in the part of the segment backed by bytes of the file.
        if (s.type != PT_LOAD || text->address < s.address || text->address + text->size > s.address + s.file_size) {
            continue;
        }
        ++holders;
        EXPECT_NE(s.flags & PF_X, 0U);
        // The section lies as far into the segment in the file as in memory, which is what lets an
        // address be turned into a file offset. For a segment at offset 0x1000 loaded at 0x401000,
        // a .text at 0x401040 must be at offset 0x1040.
        EXPECT_EQ(text->offset - s.offset, text->address - s.address);
    }
    EXPECT_EQ(holders, 1);
}

// Of a module read for some symbols, it keeps those and those its
// relocations name; a table read again gives what a whole read gives.
TEST(LinkedModule, KeepsTheSymbolsAskedForAndReadsTheOthersAgain) {
    std::string error;
    const ElfView whole = read_elf(VERIFY_COMMAND, error);
    ASSERT_EQ(error, "");
    // These are prefixes, not whole names: "main" would also keep a symbol called "main_loop".
    const std::vector<std::string> prefixes{"main", "_start"};
    const ElfView part = read_elf(VERIFY_COMMAND, error, prefixes);
    ASSERT_EQ(error, "");
    EXPECT_TRUE(whole.every_symbol);
    EXPECT_FALSE(part.every_symbol);
    const auto asked = [&](const ElfSymbol& s) {
        return std::any_of(prefixes.begin(), prefixes.end(),
                           [&](const std::string& p) { return s.name.starts_with(p); });
    };
    // Table and index go together, since .symtab and .dynsym each number their symbols from zero;
    // name, value and size then show that the entry was decoded alike.
    const auto same = [](const ElfSymbol& a, const ElfSymbol& b) {
        return a.table == b.table && a.index == b.index && a.name == b.name && a.value == b.value && a.size == b.size;
    };
    // First direction: nothing is kept without a cause. A relocation is matched by table and index
    // rather than by name, as several symbols may share a name.
    for (const ElfSymbol& s : part.symbols) {
        const bool relocated =
            std::any_of(part.relocations.begin(), part.relocations.end(),
                        [&](const ElfRelocation& r) { return r.symbol_table == s.table && r.symbol_index == s.index; });
        EXPECT_TRUE(asked(s) || relocated) << s.table << " " << s.name;
    }
    // Other direction: nothing asked for is lost. The count keeps the loop from passing merely
    // because no symbol of the program has either prefix.
    std::size_t asked_of_whole = 0;
    for (const ElfSymbol& s : whole.symbols) {
        if (!asked(s)) continue;
        ++asked_of_whole;
        EXPECT_TRUE(
            std::any_of(part.symbols.begin(), part.symbols.end(), [&](const ElfSymbol& k) { return same(s, k); }))
            << s.table << " " << s.name;
    }
    EXPECT_NE(asked_of_whole, 0U);
    EXPECT_LT(part.symbols.size(), whole.symbols.size());
    const ElfSection* text = whole.section_named(".text");
    ASSERT_NE(text, nullptr);
    for (const std::string table : {".symtab", ".dynsym"}) {
        // A name of the table, and the first half of the code.
        const auto named = std::find_if(whole.symbols.begin(), whole.symbols.end(), [&](const ElfSymbol& s) {
            // The symbol must lie outside .text, so the address range given below cannot bring it
            // in and finding it proves the lookup by name. With .text at 0x1000 and 0x200 bytes
            // long, a value of 0x1200 or 0 qualifies, 0x11ff does not.
            return s.table == table && !s.name.empty() &&
                   (s.value < text->address || s.value >= text->address + text->size);
        });
        ASSERT_NE(named, whole.symbols.end()) << table;
        const auto read = [&](const ElfView& view) {
            // Half the section leaves code outside the range, so the range is a real restriction.
            // For the same .text it runs from 0x1000 to 0x1100.
            return table_symbols(view, table, named->name, text->address, text->address + text->size / 2);
        };
        const std::vector<ElfSymbol> from_whole = read(whole);
        const std::vector<ElfSymbol> read_again = read(part);
        EXPECT_TRUE(
            std::any_of(from_whole.begin(), from_whole.end(), [&](const ElfSymbol& s) { return same(s, *named); }));
        EXPECT_FALSE(from_whole.empty()) << table;
        // Fatal on a mismatch, because the loop below indexes both lists together. It compares
        // them position by position, so the order must agree as well as the content.
        ASSERT_EQ(read_again.size(), from_whole.size()) << table;
        for (std::size_t i = 0; i < from_whole.size(); ++i) {
            EXPECT_TRUE(same(from_whole[i], read_again[i])) << table << " " << from_whole[i].name;
        }
    }
}

TEST(ArchiveIndex, NamesTheSymbolsOfEachMember) {
    const ScratchDir dir;
    const std::string archive = dir.file("index.a");
    // The archive has to exist before it is read, so a failing ar ends the test here. Paths are
    // quoted because they pass through a shell.
    ASSERT_EQ(run_command("ar rc " + shell_quote(archive) + " " + shell_quote(contract_fixture("right").object) + " " +
                          shell_quote(contract_fixture("missing_routine").object))
                  .status,
              0);
    std::string error;
    const std::vector<ElfObject> objects = read_elf_objects(archive, error);
    ASSERT_EQ(error, "");
    ASSERT_EQ(objects.size(), 2U);
    for (const ElfObject& o : objects) {
        EXPECT_TRUE(o.indexed);
        const bool names_routine =
            std::find(o.index_names.begin(), o.index_names.end(), "__syscall_ret") != o.index_names.end();
        // Comparing the two truth values checks both ways at once: right.S.o must be listed with
        // the routine, and the other member must not be.
        EXPECT_EQ(names_routine, o.member == "right.S.o") << o.member;
    }
}

// Stream buffer iterators copy the bytes unformatted, so whitespace and zero bytes survive. A file
// that cannot be opened gives an empty string.
std::string file_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Each member is handed over as it is read, with the index's names for it;
// a view kept past the archive's pages being released (in runs of 256 KiB:
// a member of no object between the two spans them) still reads the
// member's own bytes.
TEST(ArchiveIndex, HandsOverEachMemberAsItIsRead) {
    const ScratchDir dir;
    const std::string archive = dir.file("index.a");
    const std::string padding = dir.file("padding.bin");
    // 300 << 10 is 307200 bytes, more than one run of 262144, so wherever the padding starts it
    // crosses at least one boundary between runs.
    std::ofstream(padding, std::ios::binary) << std::string(300 << 10, 'x');
    const std::vector<std::string> members{contract_fixture("right").object,
                                           contract_fixture("missing_routine").object};
    ASSERT_EQ(run_command("ar rc " + shell_quote(archive) + " " + shell_quote(members[0]) + " " + shell_quote(padding) +
                          " " + shell_quote(members[1]))
                  .status,
              0);
    std::string error;
    std::vector<ElfObject> kept;
    // Each object is moved out of the callback and looked at only once the whole archive has been
    // read, when the pages of the first member are long behind the reader.
    read_elf_objects(archive, [&](ElfObject&& o) { kept.push_back(std::move(o)); }, error);
    ASSERT_EQ(error, "");
    // Two objects from three members: the padding is passed over without an error and without a
    // call.
    ASSERT_EQ(kept.size(), members.size());
    for (std::size_t i = 0; i < members.size(); ++i) {
        EXPECT_EQ(kept[i].member, std::filesystem::path(members[i]).filename().string());
        const auto& names = kept[i].index_names;
        EXPECT_EQ(std::find(names.begin(), names.end(), "__syscall_ret") != names.end(), i == 0) << kept[i].member;
        EXPECT_EQ(std::string(kept[i].view.image.begin(), kept[i].view.image.end()), file_bytes(members[i]))
            << kept[i].member;
    }
}

// An archive's objects read for some symbols keep those and no
// relocation; read again whole, one is what a whole read makes of it.
TEST(ArchiveIndex, ReadsItsObjectsForSomeSymbolsThenOneWhole) {
    const ScratchDir dir;
    const std::string archive = dir.file("index.a");
    const std::string routine = contract_fixture("right").object;
    ASSERT_EQ(run_command("ar rc " + shell_quote(archive) + " " + shell_quote(routine) + " " +
                          shell_quote(contract_fixture("missing_routine").object))
                  .status,
              0);
    std::string error;
    std::vector<ElfObject> some;
    read_elf_objects(
        archive, [&](ElfObject&& o) { some.push_back(std::move(o)); }, error,
        std::vector<std::string>{"__syscall_ret"});
    ASSERT_EQ(error, "");
    ASSERT_EQ(some.size(), 2U);
    const std::vector<ElfObject> whole = read_elf_objects(archive, error);
    ASSERT_EQ(error, "");
    for (std::size_t i = 0; i < some.size(); ++i) {
        EXPECT_FALSE(some[i].view.every_symbol);
        EXPECT_TRUE(some[i].view.relocations.empty());
        EXPECT_EQ(some[i].view.sections.size(), whole[i].view.sections.size());
        for (const ElfSymbol& s : some[i].view.symbols) EXPECT_TRUE(s.name.starts_with("__syscall_ret")) << s.name;
        // Shows that the empty list above comes from the restricted read and not from a member
        // with no relocations, and gives the comparison below something to compare.
        ASSERT_FALSE(whole[i].view.relocations.empty());
        // Fills the same view in place, given only the view and the member's name, so the
        // restricted object kept from the callback must be enough to start from.
        read_whole(some[i].view, some[i].member, error);
        ASSERT_EQ(error, "");
        EXPECT_TRUE(some[i].view.every_symbol);
        // The sizes are settled before the entries, since the loop takes its bound from one list
        // and indexes both; the relocations below follow the same pattern.
        ASSERT_EQ(some[i].view.symbols.size(), whole[i].view.symbols.size());
        for (std::size_t k = 0; k < whole[i].view.symbols.size(); ++k) {
            EXPECT_EQ(some[i].view.symbols[k].name, whole[i].view.symbols[k].name);
            EXPECT_EQ(some[i].view.symbols[k].value, whole[i].view.symbols[k].value);
        }
        ASSERT_EQ(some[i].view.relocations.size(), whole[i].view.relocations.size());
        for (std::size_t k = 0; k < whole[i].view.relocations.size(); ++k) {
            EXPECT_EQ(some[i].view.relocations[k].symbol, whole[i].view.relocations[k].symbol);
            EXPECT_EQ(some[i].view.relocations[k].offset, whole[i].view.relocations[k].offset);
        }
    }
}

}  // namespace
}  // namespace syscall_ret::verify
