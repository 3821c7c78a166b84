// SPDX-License-Identifier: MIT
#include "verify/elf/elf_image.h"

#include <cstring>

namespace syscall_ret::verify {

// Reads an ELF object's headers straight from its bytes and hands out a section's contents as a
// view into them. read_image() comes first: it copies the file header and the section headers,
// once their table is known to lie inside the file. Each section's own range is tested later, when
// contents() is asked for it.
std::span<const unsigned char> ElfImage::contents(std::size_t index, bool* inside) const {
    if (inside != nullptr) *inside = true;
    if (index >= sections.size() || sections[index].sh_type == SHT_NOBITS) return {};
    const Elf64_Shdr& s = sections[index];
    // Offset first, so that the subtraction cannot wrap; adding offset and size could overflow and
    // pass.
    if (s.sh_offset > file.size() || s.sh_size > file.size() - s.sh_offset) {
        if (inside != nullptr) *inside = false;
        return {};
    }
    return file.subspan(s.sh_offset, s.sh_size);
}

std::optional<ElfImage> read_image(std::span<const char> bytes, std::string& error) {
    ElfImage image{};
    image.file = {reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()};
    if (bytes.size() < sizeof image.header || bytes[EI_CLASS] != ELFCLASS64) {
        error = "no 64-bit ELF file header";
        return std::nullopt;
    }
    std::memcpy(&image.header, bytes.data(), sizeof image.header);
    const Elf64_Ehdr& h = image.header;
    if (h.e_shnum == 0) return image;
    // Dividing the room left avoids a product: 200 bytes after e_shoff hold 3 headers of 64 bytes,
    // so a count of 4 is refused.
    if (h.e_shentsize != sizeof(Elf64_Shdr) || h.e_shoff > bytes.size() ||
        (bytes.size() - h.e_shoff) / sizeof(Elf64_Shdr) < h.e_shnum) {
        error = "section headers of " + std::to_string(h.e_shentsize) + " bytes at " + std::to_string(h.e_shoff) +
                ", " + std::to_string(h.e_shnum) + " of them, not 64-byte headers inside the file";
        return std::nullopt;
    }
    image.sections.resize(h.e_shnum);
    std::memcpy(image.sections.data(), bytes.data() + h.e_shoff, h.e_shnum * sizeof(Elf64_Shdr));
    return image;
}

}  // namespace syscall_ret::verify
