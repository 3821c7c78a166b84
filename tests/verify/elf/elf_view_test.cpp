// SPDX-License-Identifier: MIT
// The ELF reader on an object whose relocation sections do not carry
// SHF_INFO_LINK, as clang 13 writes them: their relocations still apply to
// the section sh_info names. And the one list of relocation types, against
// every type <elf.h> defines.
#include <elf.h>
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/scratch_dir.h"
#include "tests/verify/fixtures/fixtures.h"
#include "verify/elf/elf_names.h"
#include "verify/elf/elf_view.h"

namespace syscall_ret::verify {
namespace {

std::vector<char> read_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Clears SHF_INFO_LINK on every SHT_RELA section; returns how many it cleared.
int clear_info_link(std::vector<char>& file) {
    Elf64_Ehdr header;
    std::memcpy(&header, file.data(), sizeof header);
    int cleared = 0;
    for (unsigned i = 0; i < header.e_shnum; ++i) {
        char* at = file.data() + header.e_shoff + i * header.e_shentsize;
        Elf64_Shdr section;
        std::memcpy(&section, at, sizeof section);
        if (section.sh_type != SHT_RELA || (section.sh_flags & SHF_INFO_LINK) == 0) continue;
        section.sh_flags &= ~static_cast<Elf64_Xword>(SHF_INFO_LINK);
        std::memcpy(at, &section, sizeof section);
        ++cleared;
    }
    return cleared;
}

TEST(ElfView, RelocationsApplyToTheirSectionWithoutInfoLink) {
    std::vector<char> file = read_bytes(contract_fixture("right").object);
    ASSERT_GE(file.size(), sizeof(Elf64_Ehdr));
    ASSERT_GT(clear_info_link(file), 0) << "the object has no flagged relocation section to clear";
    const ScratchDir dir;
    const std::string path = dir.file("no_info_link.o");
    std::ofstream(path, std::ios::binary).write(file.data(), static_cast<std::streamsize>(file.size()));

    std::string error;
    const ElfView elf = read_elf(path, error);
    ASSERT_EQ(error, "");
    // Each relocation section is named after the section it applies to.
    int in_routine_section = 0;
    for (const ElfRelocation& r : elf.relocations) {
        const ElfSection* target = elf.section_at(r.target_section);
        ASSERT_NE(target, nullptr) << r.section << " +" << r.offset;
        EXPECT_EQ(".rela" + target->name, r.section) << "+" << r.offset;
        in_routine_section += target->name == ".text.__syscall_ret";
    }
    EXPECT_GT(in_routine_section, 0);
}

// Every type below R_X86_64_NUM but the two the psABI reserves has its
// entry: a type left out would print as a number and be taken to write as
// many bytes as the widest.
TEST(RelocationTypes, EveryDefinedTypeIsListed) {
    for (std::uint32_t type = 0; type < R_X86_64_NUM; ++type) {
        if (type == 39 || type == 40) {  // once the MPX forms, now reserved
            EXPECT_FALSE(relocation_width(type)) << type;
            continue;
        }
        EXPECT_NE(relocation_type_name(type).rfind("R_X86_64_", 0), std::string::npos) << type;
        EXPECT_TRUE(relocation_width(type) || type == R_X86_64_COPY) << relocation_type_name(type);
    }
    EXPECT_EQ(relocation_width(R_X86_64_NONE), std::optional<std::size_t>(0));
    EXPECT_EQ(kWidestRelocation, std::size_t{16});  // R_X86_64_TLSDESC's two words
}

}  // namespace
}  // namespace syscall_ret::verify
