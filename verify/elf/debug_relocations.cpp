// SPDX-License-Identifier: MIT
#include "verify/elf/debug_relocations.h"

#include <elf.h>
#include <gelf.h>
#include <zstd.h>

#include <cstdint>
#include <cstring>
#include <set>

#include "verify/elf/elf_names.h"

namespace syscall_ret::verify {

namespace {

// Gives `scn` its contents decompressed. libelf before elfutils 0.189 (Debian
// 12's) knows zlib alone: zstd's, which -gz=zstd writes, are decompressed
// here into `storage` and given to libelf as the section's data.
bool decompress(Elf_Scn* scn, const ElfSection& section, std::vector<std::vector<unsigned char>>& storage,
                std::string& error) {
    // Type 0 asks libelf to decompress the section in place. A libelf that knows the format, zstd
    // included, ends the work here; the header is read only after a refusal.
    if (elf_compress(scn, 0, 0) >= 0) return true;
    Elf64_Chdr header;
    if (section.bytes.size() < sizeof header) {
        error = section.name + ": no compression header";
        return false;
    }
    std::memcpy(&header, section.bytes.data(), sizeof header);
    if (header.ch_type != 2 /* ELFCOMPRESS_ZSTD */) {
        error = section.name + ": " + elf_errmsg(-1);
        return false;
    }
    // A later emplace_back may move the vectors in `storage`, but a moved vector keeps its heap
    // buffer, so the pointers already given to libelf stay good.
    std::vector<unsigned char>& out = storage.emplace_back(header.ch_size);
    const std::size_t made = ZSTD_decompress(out.data(), out.size(), section.bytes.data() + sizeof header,
                                             section.bytes.size() - sizeof header);
    Elf_Data* data = elf_getdata(scn, nullptr);
    GElf_Shdr shdr;
    // The size made must equal the header's exactly: shorter contents would leave zeros at the end
    // of `out` that read as data.
    if (ZSTD_isError(made) || made != out.size() || data == nullptr || gelf_getshdr(scn, &shdr) == nullptr) {
        error =
            section.name + ": zstd contents that do not decompress to their " + std::to_string(out.size()) + " bytes";
        return false;
    }
    // libelf is given the pointer, not a copy, which is why the buffer lives in `storage` and not
    // in this function.
    data->d_buf = out.data();
    data->d_size = out.size();
    data->d_type = ELF_T_BYTE;
    data->d_align = header.ch_addralign;
    // The header must change with the data: with the flag left set, a reader would look for a
    // compression header in plain bytes.
    shdr.sh_flags &= ~static_cast<GElf_Xword>(SHF_COMPRESSED);
    shdr.sh_size = out.size();
    shdr.sh_addralign = header.ch_addralign;
    return gelf_update_shdr(scn, &shdr) != 0;
}

}  // namespace

// Walks the relocations once and decompresses a target section when its first relocation comes up.
// A compressed section that no relocation targets stays compressed.
bool relocate_debug_sections(Elf* elf, const ElfView& view, std::vector<std::vector<unsigned char>>& storage,
                             std::string& error) {
    std::set<std::size_t> decompressed;
    for (const ElfRelocation& r : view.relocations) {
        const ElfSection* target = view.section_at(r.target_section);
        if (target == nullptr || (target->flags & SHF_ALLOC) != 0) continue;
        const ElfSymbol* symbol = view.symbol_of(r);
        // Width 0 stands for a type not taken here. The optional is read for the two accepted
        // types alone, so relocations.def must give both a width.
        const std::size_t width = r.type == R_X86_64_64 || r.type == R_X86_64_32 ? *relocation_width(r.type) : 0;
        // An undefined symbol has no address within this object, so there is no value to write.
        if (width == 0 || symbol == nullptr || symbol->section_index == SHN_UNDEF) {
            error = r.section + ": " + relocation_type_name(r.type) + " against " +
                    (r.symbol.empty() ? "no symbol" : r.symbol) + ", which debugging information does not take";
            return false;
        }
        Elf_Scn* scn = elf_getscn(elf, target->index);
        if (scn == nullptr) {
            error = "no section " + target->name;
            return false;
        }
        // Once: elf_compress gives the section's data decompressed from then on.
        if ((target->flags & SHF_COMPRESSED) != 0 && decompressed.insert(target->index).second &&
            !decompress(scn, *target, storage, error)) {
            return false;
        }
        // Fetched after the decompression, since r.offset counts in the decompressed contents.
        Elf_Data* data = elf_getdata(scn, nullptr);
        // The offset is tested before the subtraction, which could wrap otherwise. With 16 bytes
        // of data, a 4-byte field at offset 14 has 2 bytes left and is refused.
        if (data == nullptr || data->d_buf == nullptr || r.offset > data->d_size || data->d_size - r.offset < width) {
            error = r.section + ": a relocation beyond " + target->name;
            return false;
        }
        // With sections at address 0 this is symbol plus addend, modulo 2^64: value 0x20 and
        // addend -4 give 0x1c.
        const std::uint64_t value = symbol->value + static_cast<std::uint64_t>(r.addend);
        // A sum below zero is caught too: 0 plus -4 wraps to 0xfffffffffffffffc, which four bytes
        // cannot hold.
        if (width == 4 && value > 0xffffffff) {
            error = r.section + ": a 32-bit relocation of " + std::to_string(value);
            return false;
        }
        // Copies the low `width` bytes of the value over the field; what the field held before is
        // not added in.
        std::memcpy(static_cast<unsigned char*>(data->d_buf) + r.offset, &value, width);  // little-endian
    }
    return true;
}

// Goes by sections, not relocations, so each is met once and needs no record of what is already
// decompressed.
bool decompress_debug_sections(Elf* elf, const ElfView& view, std::vector<std::vector<unsigned char>>& storage,
                               std::string& error) {
    for (const ElfSection& s : view.sections) {
        if ((s.flags & SHF_ALLOC) != 0 || (s.flags & SHF_COMPRESSED) == 0) continue;
        Elf_Scn* scn = elf_getscn(elf, s.index);
        if (scn == nullptr) {
            error = "no section " + s.name;
            return false;
        }
        if (!decompress(scn, s, storage, error)) return false;
    }
    return true;
}

}  // namespace syscall_ret::verify
