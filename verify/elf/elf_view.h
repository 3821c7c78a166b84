/* SPDX-License-Identifier: MIT */
// The sections, symbols, relocations and x86 feature properties of an
// object, each object of an archive, or a shared object, read with libelf. Types,
// bindings, visibilities and flags are the ELF constants of <elf.h>.
#ifndef VERIFY_ELF_VIEW_H
#define VERIFY_ELF_VIEW_H

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "verify/elf/mapped_file.h"

namespace syscall_ret::verify {

struct ElfSection {
    std::size_t index;
    std::string name;
    std::uint32_t type;   // SHT_*
    std::uint64_t flags;  // SHF_*
    std::uint64_t size;
    std::span<const unsigned char> bytes;  // where they lie in the file; empty for SHT_NOBITS
    std::uint64_t alignment = 1;
    std::uint32_t link = 0;     // sh_link: for a relocation section, its symbol table
    std::uint32_t info = 0;     // sh_info: for a relocation section, the section it applies to
    std::uint64_t address = 0;  // sh_addr: in a linked module, where it is loaded
    std::uint64_t offset = 0;   // sh_offset: where its bytes are in the file
};

// A program header of a linked module.
struct ElfSegment {
    std::uint32_t type;   // PT_*
    std::uint32_t flags;  // PF_*
    std::uint64_t offset, address, file_size, memory_size;
};

struct ElfSymbol {
    std::string table;  // ".symtab" or ".dynsym"
    std::size_t index;  // in its table
    std::string name;
    unsigned type;              // STT_*
    unsigned bind;              // STB_*
    unsigned visibility;        // STV_*
    std::size_t section_index;  // SHN_UNDEF when undefined
    std::uint64_t value;
    std::uint64_t size = 0;
};

struct ElfRelocation {
    std::string section;         // the relocation section, e.g. ".rela.dyn"
    std::uint32_t section_type;  // SHT_RELA, or SHT_REL with the addend in the field it patches
    std::size_t target_section;  // the section it applies to; 0 for dynamic relocations
    std::uint32_t type;          // R_X86_64_*
    std::string symbol;          // empty when it names no symbol
    std::string symbol_table;    // the symbol table its symbol index refers to
    std::size_t symbol_index;    // 0 when it names no symbol
    std::uint64_t offset;
    std::int64_t addend;
};

// One property of a GNU property note (NT_GNU_PROPERTY_TYPE_0).
struct ElfProperty {
    std::uint32_t type;  // GNU_PROPERTY_*
    std::vector<unsigned char> data;
};

// The symbols of a linked module, or of an archive's object, a reader
// keeps: those whose names start with one of these, and of a module those
// its relocations name (an archive's object keeps no relocation); every one
// where none are given. A plain object's are kept all, for the rules that
// account for each; read_whole() reads an archive's object so.
using SymbolPrefixes = std::optional<std::vector<std::string>>;

struct ElfView {
    std::uint16_t file_type = 0;       // e_type: ET_REL, ET_EXEC, ET_DYN
    std::vector<ElfSegment> segments;  // a linked module's program headers
    std::vector<ElfSection> sections;
    std::vector<ElfSymbol> symbols;
    // Whether `symbols` holds every symbol of the file's tables; else those
    // SymbolPrefixes kept, and table_symbols() reads the others again.
    bool every_symbol = true;
    std::vector<ElfRelocation> relocations;
    // The properties of .note.gnu.property, and what else it holds: notes
    // of other names or types, or bytes that are no whole note.
    std::vector<ElfProperty> properties;
    std::vector<std::string> other_notes;
    // The GNU_PROPERTY_X86_FEATURE_1_AND bits of .note.gnu.property (IBT,
    // SHSTK); 0 when the object carries none.
    std::uint32_t x86_features = 0;
    // The GNU build-id of .note.gnu.build-id, in lowercase hex; empty when
    // the file has none.
    std::string build_id;
    // The file's bytes (an archive member's own), for readers that take a
    // whole ELF image: in the file's mapping, which `file` keeps.
    std::span<const char> image;
    std::shared_ptr<const MappedFile> file;

    // A linked module (ET_EXEC or ET_DYN), not a relocatable object.
    bool linked() const;
    const ElfSection* section_at(std::size_t index) const;
    const ElfSection* section_named(const std::string& name) const;
    // The name of the section a symbol is defined in, or "UND"/"ABS"/... .
    std::string section_name(const ElfSymbol& symbol) const;
    // The symbol a relocation refers to by its index, or null when it names none.
    const ElfSymbol* symbol_of(const ElfRelocation& relocation) const;
};

// One object of a file: an archive's member, by its name (never empty); a
// plain object, with no name.
struct ElfObject {
    std::string member;
    ElfView view;
    // An LLVM bitcode file (clang's -flto): no ELF, its view empty.
    bool llvm_bitcode = false;
    // In an archive with a symbol index, the names the index gives for this
    // member, in its order: what a linker pulls the member in for.
    bool indexed = false;
    std::vector<std::string> index_names{};
    // What its own symbol table of intermediate code defines (lto_symbols.h):
    // none when it has none that can be read.
    std::optional<std::vector<std::string>> lto_definitions{};
};

// The properties of a property note (.note.gnu.property, or a segment the
// loader reads them from), into `view`: every note must be a GNU one of
// type NT_GNU_PROPERTY_TYPE_0, what else it holds named in other_notes.
void read_property_note(std::span<const unsigned char> note, ElfView& view);

// Every object `path` holds: the object itself, or each object of an
// archive, thin archives included. Only a regular file is read, opened
// without blocking. Sets `error`, naming the file and what of it could not
// be read, and returns what it read so far, when the file cannot be read or
// holds what a linker would refuse to read.
std::vector<ElfObject> read_elf_objects(const std::string& path, std::string& error);

// The same objects, each handed to `take` as soon as it is read (its index
// names and definitions of intermediate code too), in file order, before
// the next is read: what `take` does not keep of one is freed before the
// next, and the pages of an archive read so far are released, in runs of
// 256 KiB or more (MappedFile::release). An object whose reading failed is handed over as
// far as it was read, with `error` set, and nothing after it.
void read_elf_objects(const std::string& path, const std::function<void(ElfObject&&)>& take, std::string& error,
                      const SymbolPrefixes& keep = std::nullopt);

// Reads `path`; an archive must hold a single object. Sets `error` and
// returns what it read so far when the file cannot be read.
ElfView read_elf(const std::string& path, std::string& error, const SymbolPrefixes& keep = std::nullopt);

// `view`, read for some symbols alone, read again whole (every symbol and
// relocation): an archive's object that is checked as an object. `where`
// names it in a message.
void read_whole(ElfView& view, const std::string& where, std::string& error);

// The symbols of each table named `table`, in table order, named `name` or
// whose value lies in [begin, end): of `view.symbols`, or, where the reader
// kept only some, read again from the file.
std::vector<ElfSymbol> table_symbols(const ElfView& view, const std::string& table, const std::string& name,
                                     std::uint64_t begin, std::uint64_t end);

}  // namespace syscall_ret::verify

#endif
