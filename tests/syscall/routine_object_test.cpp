// SPDX-License-Identifier: MIT
// What the routine's object file and a shared object built from it show to
// the linker and the loader.
#include <elf.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <set>
#include <string>
#include <vector>

#include "verify/command/check_object.h"
#include "verify/elf/elf_view.h"
#include "verify/report/violation.h"
#include "verify/rules/routine_facts.h"

namespace {

using namespace syscall_ret::verify;
const std::string& kAccessor = syscall_ret_facts().accessor;
const std::string& kRoutine = syscall_ret_facts().symbol;

// What this build asks of indirect-branch tracking and shadow stacks
// (-fcf-protection): the bits every object and module must then carry.
#ifdef __CET__
constexpr std::uint32_t kBuildX86Features = __CET__;
#else
constexpr std::uint32_t kBuildX86Features = 0;
#endif
static_assert(GNU_PROPERTY_X86_FEATURE_1_IBT == 1 && GNU_PROPERTY_X86_FEATURE_1_SHSTK == 2);

class RoutineObject : public testing::Test {
protected:
    void SetUp() override {
        std::string error;
        elf_ = read_elf(ROUTINE_ARCHIVE, error);
        ASSERT_EQ(error, "");
        // The contract as syscall-ret-verify checks it; the proof is MachineCodeProof's.
        VerifyOptions options;
        options.compiler = ROUTINE_COMPILER;
        options.x86_features = kBuildX86Features;
        const Verdict verdict = check_object(ROUTINE_ARCHIVE, syscall_ret_facts(), options);
        ASSERT_EQ(verdict.error, "");
        for (const Violation& v : verdict.broken) {
            if (rule_heading(v.rule) != "translation proof") violations_.push_back(v);
        }
    }

    // Fails with each violation of the given rules.
    void expect_kept(std::initializer_list<Rule> rules) const {
        for (const Violation& v : violations_) {
            for (const Rule rule : rules) {
                if (v.rule == rule) ADD_FAILURE() << describe(v);
            }
        }
    }

    ElfView elf_;
    std::vector<Violation> violations_;
};

TEST_F(RoutineObject, DefinesTheRoutineUndecoratedGlobalAndHidden) { expect_kept({Rule::routine_symbol}); }

// Nothing split off into .text.unlikely, .text or anywhere else.
TEST_F(RoutineObject, KeepsAllCodeInTheRoutineSection) { expect_kept({Rule::routine_section, Rule::code_elsewhere}); }

// Only code, unwind tables and notes are loaded: no data, bss, read-only or
// thread-local data.
TEST_F(RoutineObject, HoldsNoData) { expect_kept({Rule::data}); }

TEST_F(RoutineObject, NeedsOnlyTheHiddenAccessor) { expect_kept({Rule::undefined_symbols, Rule::relocations}); }

// Whatever the linker is asked to keep, drop or fold, it gets the routine
// whole: no helper it could bind elsewhere or replace, no group.
TEST_F(RoutineObject, KeepsItsHelpersLocal) { expect_kept({Rule::helpers, Rule::globals}); }

// Every section one the contract knows; the stack not executable; no
// property but the build's control-flow protection marks.
TEST_F(RoutineObject, HoldsOnlyKnownSectionsAndProperties) {
    expect_kept({Rule::sections, Rule::stack_note, Rule::properties});
}

// Unwinding from every instruction of every path gives the caller's frame
// back; where the object carries the IBT mark, the routine starts with endbr64.
TEST_F(RoutineObject, UnwindsFromEveryInstruction) { expect_kept({Rule::unwind_tables}); }

TEST_F(RoutineObject, StartsWithEndbr64WhereItCarriesIbt) { expect_kept({Rule::ibt_entry}); }

TEST_F(RoutineObject, BelongsToNoSectionGroup) { expect_kept({Rule::section_group}); }

// Every rule at once, the ones above and any added since.
TEST_F(RoutineObject, KeepsTheWholeContract) {
    for (const Violation& v : violations_) ADD_FAILURE() << describe(v);
}

// A module is marked for IBT and shadow stacks only if every object linked
// into it is: the routine's object must carry what the build asks for.
TEST_F(RoutineObject, CarriesTheBuildsControlFlowProtection) { EXPECT_EQ(elf_.x86_features, kBuildX86Features); }

TEST_F(RoutineObject, CarriesNothingOfTheCxxRuntime) { expect_kept({Rule::cxx_runtime}); }

class SharedModule : public testing::Test {
protected:
    void SetUp() override {
        std::string error;
        elf_ = read_elf(CONTRACT_MODULE, error);
        ASSERT_EQ(error, "");
    }
    ElfView elf_;
};

// The same module linked from objects built with this build's flags alone
// (the host's start files carry no such marks): the routine keeps the
// module's marks for IBT and shadow stacks as the build asked for them.
TEST(SharedModuleOfBuildObjects, KeepsTheBuildsControlFlowProtection) {
    std::string error;
    const ElfView elf = read_elf(PROPERTY_MODULE, error);
    ASSERT_EQ(error, "");
    EXPECT_EQ(elf.x86_features, kBuildX86Features);
}

// Nothing the routine's object defines, whatever its name, is in the
// module's dynamic symbol table.
TEST_F(SharedModule, ExportsNothingFromTheRoutinesObject) {
    std::string error;
    const ElfView routine_object = read_elf(ROUTINE_ARCHIVE, error);
    ASSERT_EQ(error, "");
    std::set<std::string> defined;
    for (const ElfSymbol& s : routine_object.symbols) {
        if (s.section_index != SHN_UNDEF && s.type != STT_SECTION && s.type != STT_FILE && !s.name.empty()) {
            defined.insert(s.name);
        }
    }
    ASSERT_TRUE(defined.count(kRoutine)) << "the routine's object defines no " << kRoutine;
    int exported = 0;
    for (const ElfSymbol& s : elf_.symbols) {
        if (s.table != ".dynsym" || s.section_index == SHN_UNDEF) continue;
        ++exported;
        EXPECT_FALSE(defined.count(s.name)) << "the module exports " << s.name << " of the routine's object";
    }
    EXPECT_GT(exported, 0) << "no exported symbol read: the check above saw nothing";
}

TEST_F(SharedModule, ExportsItsWrapperButNeitherInternalSymbol) {
    std::set<std::string> exported;
    for (const ElfSymbol& s : elf_.symbols) {
        if (s.table == ".dynsym" && s.section_index != SHN_UNDEF) exported.insert(s.name);
    }
    EXPECT_TRUE(exported.count("contract_module_translate"));
    EXPECT_FALSE(exported.count(kRoutine));
    EXPECT_FALSE(exported.count(kAccessor));
}

TEST_F(SharedModule, BindsBothInternalSymbolsWithoutDynamicRelocations) {
    bool dynamic_relocations = false;
    for (const ElfRelocation& r : elf_.relocations) {
        dynamic_relocations = true;
        EXPECT_NE(r.symbol, kRoutine) << r.section;
        EXPECT_NE(r.symbol, kAccessor) << r.section;
    }
    for (const ElfSymbol& s : elf_.symbols) {
        if (s.table == ".dynsym") {
            EXPECT_TRUE(s.name != kRoutine && s.name != kAccessor) << s.name;
        }
    }
    EXPECT_TRUE(dynamic_relocations) << "no relocation read: the check above saw nothing";
}

}  // namespace
