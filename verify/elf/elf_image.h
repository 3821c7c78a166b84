/* SPDX-License-Identifier: MIT */
// An object's file header and section headers as the linkers read them:
// from its bytes, as they are, with no reader's repairs or defaults between.
// The rules that hold the object to one reading (well_formed.h) read it here.
#ifndef VERIFY_ELF_ELF_IMAGE_H
#define VERIFY_ELF_ELF_IMAGE_H

#include <elf.h>

#include <optional>
#include <span>
#include <string>
#include <vector>

namespace syscall_ret::verify {

struct ElfImage {
    Elf64_Ehdr header;
    std::vector<Elf64_Shdr> sections;  // by index, section 0 included
    std::span<const unsigned char> file;

    // The bytes of section `index`; empty for SHT_NOBITS, and for a section
    // whose bytes lie beyond the file (`inside` false then).
    std::span<const unsigned char> contents(std::size_t index, bool* inside = nullptr) const;
};

// The headers of the 64-bit object `bytes` holds; none, with `error` set,
// where it holds no ELFCLASS64 file header or its section headers lie
// beyond it. The image refers to `bytes`, which must outlive it.
std::optional<ElfImage> read_image(std::span<const char> bytes, std::string& error);

}  // namespace syscall_ret::verify

#endif
