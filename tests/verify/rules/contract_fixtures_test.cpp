// SPDX-License-Identifier: MIT
// The object contract on its fixtures, through the whole check of an
// object: it finds nothing in the right ones, and names exactly the rules
// each wrong one's file expects.
#include <elf.h>
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "tests/support/scratch_dir.h"
#include "tests/verify/fixtures/fixtures.h"
#include "verify/command/check_object.h"
#include "verify/elf/elf_view.h"
#include "verify/report/violation.h"
#include "verify/rules/routine_facts.h"

namespace syscall_ret::verify {
namespace {

// rel_section: the section rel_threshold assembles as SHT_PROGBITS made the
// SHT_REL section of the routine's, of 16-byte entries, its one relocation
// against threshold_shift. Returns what it could not find, empty when it
// did it all.
std::string make_rel_section(std::vector<char>& file, const ElfView& elf) {
    const ElfSection* rel = elf.section_named(".rel.text.__syscall_ret");
    const ElfSection* text = elf.section_named(".text.__syscall_ret");
    const ElfSection* symtab = elf.section_named(".symtab");
    const ElfSymbol* shift = nullptr;
    for (const ElfSymbol& s : elf.symbols) {
        if (s.name == "threshold_shift") shift = &s;
    }
    if (rel == nullptr || text == nullptr || symtab == nullptr || shift == nullptr) {
        return "no .rel.text.__syscall_ret, .text.__syscall_ret, .symtab or threshold_shift";
    }
    Elf64_Ehdr header;
    std::memcpy(&header, file.data(), sizeof header);
    char* at = file.data() + header.e_shoff + rel->index * header.e_shentsize;
    Elf64_Shdr section;
    std::memcpy(&section, at, sizeof section);
    section.sh_type = SHT_REL;
    section.sh_flags = SHF_INFO_LINK;
    section.sh_link = static_cast<Elf64_Word>(symtab->index);
    section.sh_info = static_cast<Elf64_Word>(text->index);
    section.sh_entsize = sizeof(Elf64_Rel);
    std::memcpy(at, &section, sizeof section);
    Elf64_Rel entry;
    std::memcpy(&entry, file.data() + section.sh_offset, sizeof entry);
    entry.r_info = ELF64_R_INFO(shift->index, ELF64_R_TYPE(entry.r_info));
    std::memcpy(file.data() + section.sh_offset, &entry, sizeof entry);
    return "";
}

class ObjectContract : public testing::TestWithParam<Fixture> {};

TEST_P(ObjectContract, NamesEachBrokenRule) {
    const Fixture& f = GetParam();
    ASSERT_EQ(f.error, "") << f.source;
    std::string error;
    ElfView elf = read_elf(f.object, error);
    ASSERT_EQ(error, "");
    if (!f.rewrite.empty()) {
        ASSERT_EQ(f.rewrite, "rel_section") << "no rewrite of that name";
        std::vector<char> file = elf.image;
        ASSERT_EQ(make_rel_section(file, elf), "");
        const ScratchDir dir;
        const std::string path = dir.file(f.name + ".o");
        std::ofstream(path, std::ios::binary).write(file.data(), static_cast<std::streamsize>(file.size()));
        elf = read_elf(path, error);
        ASSERT_EQ(error, "");
    }
    VerifyOptions options;
    options.ceilings = false;  // hand-written: no compiler's ceilings

    const Verdict verdict = check_routine(elf, f.object, "", syscall_ret_facts(), options);

    ASSERT_EQ(verdict.error, "");
    // A right form keeps every rule, the proof's too; a wrong one breaks the
    // contract's rules it names. What the proof says of a wrong object is
    // the proof's fixtures' to show.
    std::string all;
    std::set<Rule> rules;
    for (const Violation& v : verdict.broken) {
        all += describe(v) + "\n";
        EXPECT_NE(v.what, "") << "a violation that says nothing but its rule: " << rule_name(v.rule);
        if (f.expect.empty() || rule_heading(v.rule) != "translation proof") rules.insert(v.rule);
    }
    std::string expected;
    for (const Rule r : f.expect) expected += std::string(rule_name(r)) + "\n";
    std::string found;
    for (const Rule r : rules) found += std::string(rule_name(r)) + "\n";
    EXPECT_EQ(found, expected) << "reported:\n" << all;
}

INSTANTIATE_TEST_SUITE_P(HandWrittenObjects, ObjectContract, testing::ValuesIn(contract_fixtures()),
                         [](const testing::TestParamInfo<Fixture>& param) { return param.param.name; });

// Each of the contract's rules is shown broken by one of the fixtures.
TEST(ObjectContractFixtures, BreakEveryRule) {
    std::set<Rule> broken;
    for (const Fixture& f : contract_fixtures()) broken.insert(f.expect.begin(), f.expect.end());
    for (unsigned r = 0; r < kRuleCount; ++r) {
        const Rule rule = static_cast<Rule>(r);
        // The proof's rules have fixtures of their own, a module's its links.
        if (rule_heading(rule) == "translation proof" || rule_heading(rule) == "module") continue;
        EXPECT_TRUE(broken.count(rule)) << "no fixture breaks: " << rule_name(rule);
    }
}

}  // namespace
}  // namespace syscall_ret::verify
