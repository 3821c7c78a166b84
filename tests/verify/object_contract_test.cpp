// SPDX-License-Identifier: MIT
// The object contract against hand-written objects: it finds nothing in the
// right ones, and names exactly the rules each faulty one breaks.
#include <elf.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "verify/elf_view.h"
#include "verify/object_contract.h"
#include "verify/routine_facts.h"

namespace syscall_ret::verify {
namespace {

// Rewrites a fixture's file where the assembler cannot say what the form
// needs; returns what it could not find, empty when it did it all. It works
// on the bytes alone: the file as assembled may be one the reader refuses.
using Rewrite = std::string (*)(std::vector<char>& file);

struct Case {
    const char* form;
    const char* object;
    std::set<std::string> rules;  // the rules its violations name; empty for the right forms
    Rewrite rewrite = nullptr;
};

// The SHT_REL section of rel_threshold: 16-byte entries, and its one
// relocation against threshold_shift.
std::string point_rel_at_shift(std::vector<char>& file) {
    Elf64_Ehdr header;
    std::memcpy(&header, file.data(), sizeof header);
    std::vector<Elf64_Shdr> sections(header.e_shnum);
    std::memcpy(sections.data(), file.data() + header.e_shoff, sections.size() * sizeof(Elf64_Shdr));
    const Elf64_Shdr* symtab = nullptr;
    std::size_t rel = 0;
    for (std::size_t i = 0; i < sections.size(); ++i) {
        if (sections[i].sh_type == SHT_SYMTAB) symtab = &sections[i];
        if (sections[i].sh_type == SHT_REL) rel = i;
    }
    if (symtab == nullptr || rel == 0) return "no .symtab or no SHT_REL section";
    const char* names = file.data() + sections[symtab->sh_link].sh_offset;
    std::size_t shift = 0;
    for (std::size_t i = 0; i < symtab->sh_size / sizeof(Elf64_Sym); ++i) {
        Elf64_Sym symbol;
        std::memcpy(&symbol, file.data() + symtab->sh_offset + i * sizeof symbol, sizeof symbol);
        if (std::strcmp(names + symbol.st_name, "threshold_shift") == 0) shift = i;
    }
    if (shift == 0) return "no threshold_shift";
    Elf64_Shdr& section = sections[rel];
    section.sh_entsize = sizeof(Elf64_Rel);
    std::memcpy(file.data() + header.e_shoff + rel * sizeof(Elf64_Shdr), &section, sizeof section);
    Elf64_Rel entry;
    std::memcpy(&entry, file.data() + section.sh_offset, sizeof entry);
    entry.r_info = ELF64_R_INFO(shift, ELF64_R_TYPE(entry.r_info));
    std::memcpy(file.data() + section.sh_offset, &entry, sizeof entry);
    return "";
}

#define FIXTURE(form) #form, CONTRACT_FIXTURE_##form

const Case kCases[] = {
    {FIXTURE(right), {}},
    {FIXTURE(ibt), {}},
    {FIXTURE(weak_routine), {contract::kRoutineSymbol}},
    {FIXTURE(exported_routine), {contract::kRoutineSymbol}},
    {FIXTURE(untyped_routine), {contract::kRoutineSymbol}},
    // The routine under another name is a global that is not the routine.
    {FIXTURE(missing_routine), {contract::kRoutineSymbol, contract::kHelpers}},
    {FIXTURE(second_section), {contract::kRoutineSection}},
    // Code is loaded, so code elsewhere is also loaded data, in a section
    // that must be empty.
    {FIXTURE(code_elsewhere), {contract::kCodeElsewhere, contract::kData, contract::kSections}},
    {FIXTURE(data), {contract::kData, contract::kSections}},
    {FIXTURE(exported_accessor), {contract::kUndefined}},
    {FIXTURE(weak_accessor), {contract::kUndefined}},
    {FIXTURE(tls_accessor), {contract::kUndefined}},
    {FIXTURE(other_callee), {contract::kUndefined, contract::kRelocations}},
    {FIXTURE(defined_accessor),
     {contract::kUndefined, contract::kRelocations, contract::kCodeElsewhere, contract::kData, contract::kSections,
      contract::kGlobals}},
    {FIXTURE(accessor_jump), {contract::kRelocations}},
    {FIXTURE(accessor_addend), {contract::kRelocations}},
    {FIXTURE(absolute_accessor), {contract::kRelocations}},
    {FIXTURE(accessor_through_got), {contract::kRelocations}},
    {FIXTURE(address_in_data), {contract::kRelocations, contract::kData, contract::kSections}},
    // Relocations in an SHT_REL section: refused, and the one on the
    // threshold's immediate is no call of the accessor.
    {FIXTURE(debug_reference), {contract::kRelocations}},
    {FIXTURE(rel_threshold), {contract::kSections, contract::kRelocations}, point_rel_at_shift},
    {FIXTURE(weak_helper), {contract::kHelpers}},
    {FIXTURE(exported_helper), {contract::kHelpers}},
    {FIXTURE(global_helper), {contract::kHelpers}},
    {FIXTURE(note_symbol), {contract::kGlobals}},
    // A symbol of no section at all, an absolute one, is exported too.
    {FIXTURE(exported_constant), {contract::kGlobals}},
    // kcfi's type hash in front of the entry: global and hidden, ending where
    // the routine starts; of default visibility a module exports it, and
    // anywhere else a kcfi caller reads no hash.
    {FIXTURE(type_hash), {}},
    {FIXTURE(exported_type_hash), {contract::kHelpers}},
    {FIXTURE(detached_type_hash), {contract::kHelpers}},
    {FIXTURE(grouped), {contract::kGroup}},
    {FIXTURE(exception_table), {contract::kCxxRuntime, contract::kSections}},
    {FIXTURE(writable_code), {contract::kRoutineSection}},
    {FIXTURE(excluded_code), {contract::kRoutineSection}},
    {FIXTURE(ordered_code), {contract::kRoutineSection}},
    {FIXTURE(aligned_code), {contract::kRoutineSection}},
    {FIXTURE(tls_note), {contract::kSections, contract::kData}},
    {FIXTURE(no_stack_note), {contract::kStackNote}},
    {FIXTURE(executable_stack), {contract::kStackNote}},
    {FIXTURE(isa_needed), {contract::kProperties}},
    {FIXTURE(unwind_misses_push), {contract::kUnwindTables}},
    {FIXTURE(unwind_rbx_in_return_slot), {contract::kUnwindTables}},
    {FIXTURE(fde_beyond_section), {contract::kUnwindTables}},
    {FIXTURE(unwind_missing_fde), {contract::kUnwindTables}},
    {FIXTURE(ibt_without_endbr64), {contract::kIbtEntry}},
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.form; }

class ObjectContract : public testing::TestWithParam<Case> {};

TEST_P(ObjectContract, NamesEachBrokenRule) {
    const Case& c = GetParam();
    std::string error;
    ElfView elf;
    if (c.rewrite == nullptr) {
        elf = read_elf(c.object, error);
        ASSERT_EQ(error, "");
    } else {
        std::ifstream in(c.object, std::ios::binary);
        std::vector<char> file{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        ASSERT_GE(file.size(), sizeof(Elf64_Ehdr));
        ASSERT_EQ(c.rewrite(file), "");
        const std::string path = testing::TempDir() + c.form + ".o";
        std::ofstream(path, std::ios::binary).write(file.data(), static_cast<std::streamsize>(file.size()));
        elf = read_elf(path, error);
        std::remove(path.c_str());
        ASSERT_EQ(error, "");
    }

    const std::vector<std::string> violations = object_contract_violations(elf, syscall_ret_facts());

    std::string all;
    std::set<std::string> rules;
    for (const std::string& v : violations) {
        all += v + "\n";
        rules.insert(violated_rule(v));
        EXPECT_GT(v.size(), violated_rule(v).size() + 2) << "a violation that says nothing but its rule: " << v;
    }
    EXPECT_EQ(rules, c.rules) << "reported:\n" << all;
}

INSTANTIATE_TEST_SUITE_P(HandWrittenObjects, ObjectContract, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& param) { return param.param.form; });

// Each rule is shown broken by one of the objects above.
TEST(ObjectContractCases, BreakEveryRule) {
    std::set<std::string> broken;
    for (const Case& c : kCases) broken.insert(c.rules.begin(), c.rules.end());
    for (const char* rule : contract::kRules) EXPECT_TRUE(broken.count(rule)) << "no object breaks: " << rule;
}

}  // namespace
}  // namespace syscall_ret::verify
