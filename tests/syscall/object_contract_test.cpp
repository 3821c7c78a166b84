// What the routine's object file and a shared object built from it show to
// the linker and the loader.
#include <elf.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>

#include "tests/support/elf_view.h"
#include "tests/support/routine_facts.h"

namespace {

using routine::kAccessor;
constexpr const char* kRoutine = routine::kSymbol;
constexpr const char* kRoutineSection = routine::kSection;

bool starts_with(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }
bool has_flag(const ElfSection& s, std::uint64_t flag) { return (s.flags & flag) != 0; }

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
    }
    ElfView elf_;
};

TEST_F(RoutineObject, DefinesTheRoutineUndecoratedGlobalAndHidden) {
    int found = 0;
    for (const ElfSymbol& s : elf_.symbols) {
        if (s.name != kRoutine) continue;
        ++found;
        EXPECT_EQ(s.type, STT_FUNC);
        EXPECT_EQ(s.bind, STB_GLOBAL);
        EXPECT_EQ(s.visibility, STV_HIDDEN);
        EXPECT_EQ(elf_.section_name(s), kRoutineSection);
    }
    EXPECT_EQ(found, 1);
}

// Nothing split off into .text.unlikely, .text or anywhere else.
TEST_F(RoutineObject, KeepsAllCodeInTheRoutineSection) {
    bool routine_section = false;
    for (const ElfSection& s : elf_.sections) {
        if (s.name == kRoutineSection) {
            routine_section = true;
            EXPECT_TRUE(has_flag(s, SHF_EXECINSTR));
            EXPECT_GT(s.size, 0U);
        } else if (has_flag(s, SHF_EXECINSTR)) {
            EXPECT_EQ(s.size, 0U) << "code in " << s.name;
        }
    }
    EXPECT_TRUE(routine_section);
    for (const ElfSymbol& s : elf_.symbols) {
        if (s.type == STT_FUNC) {
            EXPECT_EQ(elf_.section_name(s), kRoutineSection) << s.name;
        }
    }
}

// Only code, unwind tables and notes are loaded: no data, bss, read-only or
// thread-local data.
TEST_F(RoutineObject, HoldsNoData) {
    for (const ElfSection& s : elf_.sections) {
        if (!has_flag(s, SHF_ALLOC) || s.size == 0) continue;
        const bool allowed = s.name == kRoutineSection || s.name == ".eh_frame" || starts_with(s.name, ".note");
        EXPECT_TRUE(allowed) << s.name << " (flags 0x" << std::hex << s.flags << std::dec << ") holds " << s.size << " bytes";
    }
}

TEST_F(RoutineObject, NeedsOnlyTheHiddenAccessor) {
    std::set<std::string> undefined;
    for (const ElfSymbol& s : elf_.symbols) {
        if (s.section_index != SHN_UNDEF || s.name.empty()) continue;
        undefined.insert(s.name);
        if (s.name == kAccessor) {
            EXPECT_EQ(s.visibility, STV_HIDDEN);
        }
    }
    EXPECT_EQ(undefined, std::set<std::string>{kAccessor});
    for (const ElfRelocation& r : elf_.relocations) {
        if (r.symbol == kAccessor) {
            EXPECT_TRUE(r.type == R_X86_64_PLT32 || r.type == R_X86_64_PC32) << r.type;
        }
    }
}

// A module is marked for IBT and shadow stacks only if every object linked
// into it is: the routine's object must carry what the build asks for.
TEST_F(RoutineObject, CarriesTheBuildsControlFlowProtection) {
    EXPECT_EQ(elf_.x86_features, kBuildX86Features);
}

TEST_F(RoutineObject, CarriesNothingOfTheCxxRuntime) {
    for (const char* prefix : {"__gxx_personality", "__cxa_", "_Unwind_", "_ZTI", "_ZTS", "_ZTV", "_ZSt"}) {
        for (const ElfSymbol& s : elf_.symbols) EXPECT_FALSE(starts_with(s.name, prefix)) << s.name;
    }
    for (const ElfSection& s : elf_.sections) EXPECT_NE(s.name, ".gcc_except_table");
}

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
