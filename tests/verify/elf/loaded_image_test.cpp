// SPDX-License-Identifier: MIT
// The loader's image of small modules made here byte by byte: what each
// address holds and how each page is protected once loaded and relocated,
// the relocations of every table, and the modules the loader refuses.
#include "verify/elf/loaded_image.h"

#include <elf.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace syscall_ret::verify {
namespace {

// A module of 4 pages or more: file page N filled with the byte 0x10 + N
// (the headers over page 0), program headers and dynamic entries as given.
struct Module {
    std::vector<Elf64_Phdr> headers;
    std::vector<Elf64_Dyn> dynamic;    // at +0x2000, inside file page 2
    std::vector<std::uint64_t> words;  // at +0x2800: the relocation tables

    std::vector<unsigned char> bytes() const {
        std::vector<unsigned char> file(std::max<std::size_t>(0x4000, 0x1000 + headers.size() * sizeof(Elf64_Phdr)));
        for (int page = 0; page < 4; ++page) std::memset(&file[std::size_t(page) * 0x1000], 0x10 + page, 0x1000);
        Elf64_Ehdr h{};
        std::memcpy(h.e_ident, ELFMAG, SELFMAG);
        h.e_ident[EI_CLASS] = ELFCLASS64;
        h.e_type = ET_DYN;
        h.e_phoff = sizeof h;
        h.e_phentsize = sizeof(Elf64_Phdr);
        h.e_phnum = static_cast<Elf64_Half>(headers.size());
        std::memcpy(&file[0], &h, sizeof h);
        if (!headers.empty()) std::memcpy(&file[sizeof h], headers.data(), headers.size() * sizeof(Elf64_Phdr));
        if (!dynamic.empty()) std::memcpy(&file[0x2000], dynamic.data(), dynamic.size() * sizeof(Elf64_Dyn));
        if (!words.empty()) std::memcpy(&file[0x2800], words.data(), words.size() * 8);
        return file;
    }
};

Elf64_Phdr load(std::uint64_t offset, std::uint64_t address, std::uint64_t file_size, std::uint64_t memory_size,
                std::uint32_t flags) {
    return {PT_LOAD, flags, offset, address, address, file_size, memory_size, 0x1000};
}

Elf64_Phdr header(std::uint32_t type, std::uint64_t offset, std::uint64_t address, std::uint64_t size) {
    return {type, PF_R, offset, address, address, size, size, 8};
}

// The module's pages 0 to 3 at 0x10000; page 2 (the dynamic section and the
// tables) read-only.
std::vector<Elf64_Phdr> pages() {
    return {load(0, 0x10000, 0x1000, 0x1000, PF_R), load(0x1000, 0x11000, 0x1000, 0x1000, PF_R | PF_X),
            load(0x2000, 0x12000, 0x1000, 0x1000, PF_R)};
}

struct ByteCase {
    const char* name;
    std::vector<Elf64_Phdr> headers;
    std::uint64_t address;
    std::optional<unsigned char> byte;  // none where nothing is loaded
    std::uint32_t protection;
};

void PrintTo(const ByteCase& c, std::ostream* os) { *os << c.name; }

const std::vector<ByteCase> kByteCases = {
    {"file_byte", pages(), 0x11234, 0x11, PF_R | PF_X},
    {"hole", pages(), 0x14000, std::nullopt, 0},
    // A later segment over the same page maps its own file page whole, the
    // bytes before its start among them.
    {"later_over_earlier",
     {load(0x1000, 0x11000, 0x1000, 0x1000, PF_R | PF_X), load(0x2800, 0x11800, 0x100, 0x100, PF_R)},
     0x11010,
     0x12,
     PF_R},
    {"earlier_where_the_later_maps_nothing",
     {load(0x1000, 0x11000, 0x2000, 0x2000, PF_R | PF_X), load(0x3000, 0x11000, 0x10, 0x10, PF_R | PF_W)},
     0x12010,
     0x12,
     PF_R | PF_X},
    // Zeros from the end of the file's bytes to the end of the segment, the
    // file's bytes after it in the same page, zero pages beyond.
    {"zero_fill", {load(0x1000, 0x11000, 0x100, 0x200, PF_R | PF_W)}, 0x11180, 0, PF_R | PF_W},
    {"file_bytes_past_the_fill", {load(0x1000, 0x11000, 0x100, 0x200, PF_R | PF_W)}, 0x11300, 0x11, PF_R | PF_W},
    {"zero_page", {load(0x1000, 0x11000, 0x100, 0x1200, PF_R | PF_W)}, 0x12100, 0, PF_R | PF_W},
    // PT_GNU_RELRO: read-only once relocated, the pages it covers whole.
    {"relro",
     {load(0x1000, 0x11000, 0x2000, 0x2000, PF_R | PF_X), header(PT_GNU_RELRO, 0x1000, 0x11000, 0x1800)},
     0x11010,
     0x11,
     PF_R},
    {"past_relro",
     {load(0x1000, 0x11000, 0x2000, 0x2000, PF_R | PF_X), header(PT_GNU_RELRO, 0x1000, 0x11000, 0x1800)},
     0x12010,
     0x12,
     PF_R | PF_X},
};

class LoadedImageBytes : public testing::TestWithParam<ByteCase> {};

TEST_P(LoadedImageBytes, AreWhatTheLoaderMaps) {
    const ByteCase& c = GetParam();
    Module m;
    m.headers = c.headers;
    const std::vector<unsigned char> file = m.bytes();
    std::string error;
    const std::optional<LoadedImage> image = load_image(file, error);
    ASSERT_TRUE(image) << error;
    const auto byte = image->bytes(c.address, 1);
    EXPECT_EQ(byte.has_value(), c.byte.has_value());
    if (byte && c.byte) {
        EXPECT_EQ(int{(*byte)[0]}, int{*c.byte});
    }
    EXPECT_EQ(image->protection(c.address), c.protection);
}

INSTANTIATE_TEST_SUITE_P(Loads, LoadedImageBytes, testing::ValuesIn(kByteCases),
                         [](const testing::TestParamInfo<ByteCase>& p) { return std::string(p.param.name); });

std::vector<Elf64_Phdr> with_dynamic() {
    std::vector<Elf64_Phdr> h = pages();
    h.push_back(header(PT_DYNAMIC, 0x2000, 0x12000, 0x100));
    return h;
}

std::uint64_t info(std::uint32_t symbol, std::uint32_t type) { return (std::uint64_t{symbol} << 32) | type; }

TEST(LoadedImageRelocations, EveryTableInTheLoadersOrder) {
    Module m;
    m.headers = with_dynamic();
    // DT_RELA: two at +0x2800; DT_RELR: an address, then a bitmap of its
    // second and fourth words after it; DT_JMPREL: one REL.
    m.words = {0x11100, info(0, R_X86_64_RELATIVE), 0, 0x11200, info(1, R_X86_64_PC32), 4, 0x11300, 0b10101,
               0x11400, info(2, R_X86_64_JUMP_SLOT)};
    m.dynamic = {{DT_RELA, {0x12800}},  {DT_RELASZ, {48}},      {DT_RELR, {0x12830}},
                 {DT_RELRSZ, {16}},     {DT_JMPREL, {0x12840}}, {DT_PLTRELSZ, {16}},
                 {DT_PLTREL, {DT_REL}}, {DT_TEXTREL, {0}},      {DT_NULL, {0}}};
    const std::vector<unsigned char> file = m.bytes();
    std::string error;
    const std::optional<LoadedImage> image = load_image(file, error);
    ASSERT_TRUE(image) << error;
    EXPECT_TRUE(image->text_relocations);
    std::vector<std::pair<std::string, std::uint64_t>> seen;
    std::vector<std::uint64_t> widths;
    image->for_each_relocation([&](const LoadedRelocation& r) {
        seen.emplace_back(r.table, r.address);
        widths.push_back(r.width);
        return true;
    });
    const std::vector<std::pair<std::string, std::uint64_t>> expected = {{"DT_RELA", 0x11100}, {"DT_RELA", 0x11200},
                                                                         {"DT_RELR", 0x11300}, {"DT_RELR", 0x11310},
                                                                         {"DT_RELR", 0x11320}, {"DT_JMPREL", 0x11400}};
    EXPECT_EQ(seen, expected);
    EXPECT_EQ(widths, (std::vector<std::uint64_t>{8, 4, 8, 8, 8, 8}));
    // Stopped when asked.
    int calls = 0;
    image->for_each_relocation([&](const LoadedRelocation&) { return ++calls < 2; });
    EXPECT_EQ(calls, 2);
}

struct Refusal {
    const char* name;
    std::vector<Elf64_Phdr> headers;
    std::vector<Elf64_Dyn> dynamic;
    const char* error;  // a part of what it says
};

void PrintTo(const Refusal& c, std::ostream* os) { *os << c.name; }

const std::vector<Refusal> kRefusals = {
    {"no_program_headers", {}, {}, "no program headers"},
    {"too_many", std::vector<Elf64_Phdr>(kMostProgramHeaders + 1, header(PT_NOTE, 0, 0, 0)), {}, "more than the"},
    {"offset_in_another_place_of_the_page", {load(0x1010, 0x11000, 0x10, 0x10, PF_R)}, {}, "another place in the page"},
    {"past_the_file", {load(0x3000, 0x13000, 0x2000, 0x2000, PF_R)}, {}, "past the end of the file"},
    {"more_file_than_memory", {load(0x1000, 0x11000, 0x200, 0x100, PF_R)}, {}, "more than it loads"},
    {"top_of_the_address_space", {load(0x1000, 0xfffffffffffff000, 0x1000, 0x2000, PF_R)}, {}, "top of the address"},
    {"dynamic_section_not_loaded", {header(PT_DYNAMIC, 0x2000, 0x12000, 0x100)}, {}, "PT_DYNAMIC"},
    {"table_not_loaded", with_dynamic(), {{DT_RELA, {0x20000}}, {DT_RELASZ, {24}}, {DT_NULL, {0}}}, "DT_RELA's table"},
    {"table_of_part_entries",
     with_dynamic(),
     {{DT_RELA, {0x12800}}, {DT_RELASZ, {30}}, {DT_NULL, {0}}},
     "whole entries"},
};

class LoadedImageRefusal : public testing::TestWithParam<Refusal> {};

TEST_P(LoadedImageRefusal, NamesWhy) {
    const Refusal& c = GetParam();
    Module m;
    m.headers = c.headers;
    m.dynamic = c.dynamic;
    const std::vector<unsigned char> file = m.bytes();
    std::string error;
    EXPECT_FALSE(load_image(file, error));
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
}

INSTANTIATE_TEST_SUITE_P(Loads, LoadedImageRefusal, testing::ValuesIn(kRefusals),
                         [](const testing::TestParamInfo<Refusal>& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace syscall_ret::verify
