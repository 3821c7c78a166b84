/* SPDX-License-Identifier: MIT */
// A linked module as the kernel and the dynamic linker load it, from its
// program headers alone: every PT_LOAD mapped in order, a page at a time,
// later over earlier, with its zero fill; the protections after
// PT_GNU_RELRO; the dynamic relocations PT_DYNAMIC names (DT_RELA, DT_REL,
// DT_RELR, DT_JMPREL), with what each writes. It refers to the file's
// bytes, which must outlive it, and copies only what a caller asks for.
#ifndef VERIFY_ELF_LOADED_IMAGE_H
#define VERIFY_ELF_LOADED_IMAGE_H

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace syscall_ret::verify {

// The loader's page.
constexpr std::uint64_t kLoadPage = 4096;

// One step of the loading, in the order the loader takes them: a mapping of
// file bytes, or zeros (the memset of a segment's last file page, or its
// anonymous pages beyond).
struct LoadPiece {
    std::uint64_t begin, end;  // addresses, unrelocated
    bool from_file;            // else zeros
    std::uint64_t offset;      // the file offset of `begin`, when from the file
    std::uint32_t flags;       // PF_* of the segment
    bool maps;                 // sets the pages' protection (a memset does not)
    std::size_t segment;       // the program header's index
};

// A relocation the dynamic linker applies: where, and how many bytes.
struct LoadedRelocation {
    const char* table;    // "DT_RELA", "DT_REL", "DT_RELR" or "DT_JMPREL"
    std::uint64_t entry;  // the address of the table's entry that gives it
    std::uint64_t address;
    std::uint64_t width;  // bytes written; 0 for R_X86_64_NONE
    std::uint32_t type;   // R_X86_64_*; R_X86_64_RELATIVE for DT_RELR
};

class LoadedImage {
public:
    std::vector<LoadPiece> pieces;
    // [begin, end) made read-only after relocation, page aligned; empty when
    // the module has no PT_GNU_RELRO.
    std::uint64_t relro_begin = 0, relro_end = 0;
    // DT_TEXTREL, or DF_TEXTREL in DT_FLAGS: the loader makes code writable
    // while it relocates.
    bool text_relocations = false;
    bool dynamic = false;  // has PT_DYNAMIC
    // The GNU_PROPERTY_X86_FEATURE_1_AND marks (IBT, SHSTK) the loader
    // reads: PT_GNU_PROPERTY's note, else each PT_NOTE's; 0 where none.
    std::uint32_t x86_features = 0;

    // The bytes loaded at [address, address + size); none where any of them
    // is not loaded at all.
    std::optional<std::vector<unsigned char>> bytes(std::uint64_t address, std::uint64_t size) const;
    // The same, where they lie in the file: none unless every mapping that
    // reaches into them maps the same file bytes there.
    std::optional<std::span<const unsigned char>> file_bytes(std::uint64_t address, std::uint64_t size) const;
    // The mapping that gives the page holding `address` its protection;
    // null where nothing is mapped.
    const LoadPiece* mapping(std::uint64_t address) const;
    // Whether PT_GNU_RELRO makes the page holding `address` read-only.
    bool relro(std::uint64_t address) const { return address >= relro_begin && address < relro_end; }
    // The PF_* protection of the page holding `address` once relocated; 0
    // where nothing is mapped.
    std::uint32_t protection(std::uint64_t address) const;
    // Calls `each` for every dynamic relocation, in the loader's order,
    // until it returns false.
    void for_each_relocation(const std::function<bool(const LoadedRelocation&)>& each) const;

private:
    friend std::optional<LoadedImage> load_image(std::span<const unsigned char> file, std::string& error);
    struct Table {
        const char* name;
        std::uint64_t address;
        std::span<const unsigned char> bytes;
        std::uint64_t entry;  // 24 for RELA, 16 for REL, 8 for RELR
    };
    std::span<const unsigned char> file_;
    std::vector<Table> tables_;
    std::optional<std::uint64_t> symbols_;  // DT_SYMTAB, for R_X86_64_COPY's size
};

// The most program headers read: far more than any linker writes, and few
// enough that each query over the pieces stays cheap.
constexpr std::size_t kMostProgramHeaders = 1024;

// Loads the 64-bit linked module `file` as the loader does. None, with
// `error` naming why, where the loader would refuse it: program headers
// outside the file or too many, a PT_LOAD whose address and offset differ
// in their page, a segment's bytes past the file, a dynamic section or
// relocation table that is not loaded from the file whole.
std::optional<LoadedImage> load_image(std::span<const unsigned char> file, std::string& error);

}  // namespace syscall_ret::verify

#endif
