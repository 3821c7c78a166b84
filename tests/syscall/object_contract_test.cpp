// What the routine's object file and a shared object built from it show to
// the linker and the loader.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "tests/support/elf_view.h"

namespace {

const std::string kRoutine = "__syscall_ret";
const std::string kAccessor = "___errno_location";
const std::string kRoutineSection = ".text.__syscall_ret";

bool starts_with(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }
bool has_flag(const ElfSection& s, char flag) { return s.flags.find(flag) != std::string::npos; }

class RoutineObject : public testing::Test {
protected:
    void SetUp() override {
        std::string error;
        elf_ = read_elf(ROUTINE_ARCHIVE, error);
        ASSERT_EQ(error, "");
    }
    std::string section_name(const ElfSymbol& s) const {
        const ElfSection* section = elf_.section_at(s.section_index);
        return section != nullptr ? section->name : s.section_index;
    }
    ElfView elf_;
};

TEST_F(RoutineObject, DefinesTheRoutineUndecoratedGlobalAndHidden) {
    int found = 0;
    for (const ElfSymbol& s : elf_.symbols) {
        if (s.name != kRoutine) continue;
        ++found;
        EXPECT_EQ(s.type, "FUNC");
        EXPECT_EQ(s.bind, "GLOBAL");
        EXPECT_EQ(s.visibility, "HIDDEN");
        EXPECT_EQ(section_name(s), kRoutineSection);
    }
    EXPECT_EQ(found, 1);
}

// Nothing split off into .text.unlikely, .text or anywhere else.
TEST_F(RoutineObject, KeepsAllCodeInTheRoutineSection) {
    bool routine_section = false;
    for (const ElfSection& s : elf_.sections) {
        if (s.name == kRoutineSection) {
            routine_section = true;
            EXPECT_TRUE(has_flag(s, 'X'));
            EXPECT_GT(s.size, 0U);
        } else if (has_flag(s, 'X')) {
            EXPECT_EQ(s.size, 0U) << "code in " << s.name;
        }
    }
    EXPECT_TRUE(routine_section);
    for (const ElfSymbol& s : elf_.symbols) {
        if (s.type == "FUNC") {
            EXPECT_EQ(section_name(s), kRoutineSection) << s.name;
        }
    }
}

// Only code, unwind tables and notes are loaded: no data, bss, read-only or
// thread-local data.
TEST_F(RoutineObject, HoldsNoData) {
    for (const ElfSection& s : elf_.sections) {
        if (!has_flag(s, 'A') || s.size == 0) continue;
        const bool allowed = s.name == kRoutineSection || s.name == ".eh_frame" || starts_with(s.name, ".note");
        EXPECT_TRUE(allowed) << s.name << " (" << s.flags << ") holds " << s.size << " bytes";
    }
}

TEST_F(RoutineObject, NeedsOnlyTheHiddenAccessor) {
    std::set<std::string> undefined;
    for (const ElfSymbol& s : elf_.symbols) {
        if (s.section_index != "UND" || s.name.empty()) continue;
        undefined.insert(s.name);
        if (s.name == kAccessor) {
            EXPECT_EQ(s.visibility, "HIDDEN");
        }
    }
    EXPECT_EQ(undefined, std::set<std::string>{kAccessor});
    for (const ElfRelocation& r : elf_.relocations) {
        if (r.symbol == kAccessor) {
            EXPECT_TRUE(r.type == "R_X86_64_PLT32" || r.type == "R_X86_64_PC32") << r.type;
        }
    }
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

TEST_F(SharedModule, ExportsItsWrapperButNeitherInternalSymbol) {
    std::set<std::string> exported;
    for (const ElfSymbol& s : elf_.symbols) {
        if (s.table == ".dynsym" && s.section_index != "UND") exported.insert(s.name);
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
