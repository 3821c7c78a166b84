// SPDX-License-Identifier: MIT
#include "verify/rules/well_formed.h"

#include <elf.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <set>
#include <span>
#include <string>

#include "verify/elf/decompressed.h"
#include "verify/elf/elf_image.h"
#include "verify/elf/elf_names.h"
#include "verify/report/hex.h"

namespace syscall_ret::verify {

namespace {

// Every section flag the gABI and the GNU OS ABI define; any other bit
// means what one linker knows and another does not.
constexpr std::uint64_t kKnownFlags = SHF_WRITE | SHF_ALLOC | SHF_EXECINSTR | SHF_MERGE | SHF_STRINGS | SHF_INFO_LINK |
                                      SHF_LINK_ORDER | SHF_OS_NONCONFORMING | SHF_GROUP | SHF_TLS | SHF_COMPRESSED |
                                      SHF_EXCLUDE | SHF_GNU_RETAIN;

// The .eh_frame length that announces a 64-bit one: libdw reads that form,
// the linkers refuse it or read the record as one of 4 GiB.
constexpr std::uint32_t kExtendedLength = 0xffffffff;

// Both kinds count alike throughout: an Elf64_Rel and an Elf64_Rela start with the same two 8-byte
// fields, offset and info, and nothing here reads the addend.
bool is_relocations(std::uint32_t type) { return type == SHT_RELA || type == SHT_REL; }

// Copies the value out, since a field in the file may lie at an address not aligned for T. It
// checks no bounds: the caller must have shown that `at + sizeof(T)` is within `bytes`, and T must
// be trivially copyable.
template <typename T>
T read_at(std::span<const unsigned char> bytes, std::size_t at) {
    T value;
    std::memcpy(&value, bytes.data() + at, sizeof value);
    return value;
}

class WellFormed {
public:
    explicit WellFormed(const ElfView& elf) : elf_(elf) {}

    // Good for one call per object: violations_ is moved out on return, and image_ points at what
    // the local `image` holds, which is gone once run() ends.
    std::vector<Violation> run() {
        // The file header is judged before the reader runs, so an object of another class or
        // machine is reported as that and not as a reader's error.
        if (!identity()) return std::move(violations_);
        std::string error;
        const auto image = read_image(elf_.image, error);
        if (!image) {
            // The reader's own message becomes the violation. There are no section headers to go
            // on with, so nothing else is checked.
            add(Rule::section_headers, error);
            return std::move(violations_);
        }
        image_ = &*image;
        if (!headers()) return std::move(violations_);
        links();
        if (!violations_.empty()) return std::move(violations_);  // the rest follows the links
        strings();
        flags();
        entries();
        symbols();
        unwind_records();
        return std::move(violations_);
    }

private:
    void add(Rule rule, const std::string& what) { violations_.push_back({rule, what}); }

    // Gives "section 3 (.text)", or just "section 3" when the view has no such section or it has
    // no name, so it can be used in messages about an index that is out of range.
    std::string name(std::size_t index) const {
        const ElfSection* s = elf_.section_at(index);
        return "section " + std::to_string(index) + (s != nullptr && !s->name.empty() ? " (" + s->name + ")" : "");
    }

    // Unchecked: `index` must be below count(). Values taken from the file, such as sh_link and
    // sh_info, have to be compared with count() first, or go through is().
    const Elf64_Shdr& section(std::size_t index) const { return image_->sections[index]; }
    std::size_t count() const { return image_->sections.size(); }

    // The entries of a table whose entries are `size` bytes, or 0 when
    // sh_entsize says otherwise (a rule of its own).
    std::size_t entries_of(std::size_t index, std::size_t size) const {
        // For a symbol table of 72 bytes and 24-byte entries this gives 3. With any other
        // sh_entsize it gives 0, so callers that compare an index with the result reject every
        // index.
        const Elf64_Shdr& s = section(index);
        return s.sh_entsize == size ? s.sh_size / size : 0;
    }

    // ELFCLASS64, little-endian, version 1, x86-64, System V or GNU, an object.
    bool identity() {
        const auto& bytes = elf_.image;
        if (bytes.size() < sizeof(Elf64_Ehdr) || std::memcmp(bytes.data(), ELFMAG, SELFMAG) != 0) {
            add(Rule::elf_class, "no ELF file header");
            return false;
        }
        std::uint16_t machine;
        std::memcpy(&machine, bytes.data() + offsetof(Elf64_Ehdr, e_machine), sizeof machine);
        const auto* ident = reinterpret_cast<const unsigned char*>(bytes.data());
        if (ident[EI_CLASS] != ELFCLASS64) {
            add(Rule::elf_class, "ELF class " + std::to_string(ident[EI_CLASS]) + ", not ELFCLASS64" +
                                     (machine == EM_X86_64 ? ": an x32 object, of 32-bit pointers" : ""));
        }
        if (ident[EI_DATA] != ELFDATA2LSB) add(Rule::elf_class, "not little-endian");
        Elf64_Ehdr h;
        std::memcpy(&h, bytes.data(), sizeof h);
        if (ident[EI_VERSION] != EV_CURRENT || (ident[EI_CLASS] == ELFCLASS64 && h.e_version != EV_CURRENT)) {
            add(Rule::elf_class, "ELF version " + std::to_string(ident[EI_VERSION]) + ", e_version " +
                                     std::to_string(h.e_version) + ", not 1 and 1");
        }
        if (!violations_.empty()) return false;
        if (h.e_machine != EM_X86_64) add(Rule::machine, "machine " + std::to_string(h.e_machine) + ", not x86-64");
        if (h.e_flags != 0) add(Rule::machine, "processor flags " + hex(h.e_flags) + ", which x86-64 does not define");
        if ((ident[EI_OSABI] != ELFOSABI_SYSV && ident[EI_OSABI] != ELFOSABI_GNU) || ident[EI_ABIVERSION] != 0) {
            add(Rule::os_abi, "OS ABI " + std::to_string(ident[EI_OSABI]) + " version " +
                                  std::to_string(ident[EI_ABIVERSION]) + ", not System V or GNU, version 0");
        }
        if (h.e_type != ET_REL) {
            add(Rule::object_type, "ELF type " + std::to_string(h.e_type) + (elf_.linked() ? ": a linked module" : "") +
                                       ", not a relocatable object (ET_REL)");
        } else if (h.e_phnum != 0 || h.e_entry != 0) {
            add(Rule::object_type, "an object with program headers or an entry point, as only a linked module has");
        }
        if (h.e_ehsize != sizeof(Elf64_Ehdr)) {
            add(Rule::elf_class, "a file header of " + std::to_string(h.e_ehsize) + " bytes, not 64");
        }
        return violations_.empty();
    }

    // Section 0 null, the section names' table a string table, every
    // section's bytes inside the file, every alignment a power of two.
    bool headers() {
        const Elf64_Ehdr& h = image_->header;
        if (count() == 0) {
            add(Rule::section_headers, "no section headers");
            return false;
        }
        // Extended numbering keeps the true section count and name table index in section 0 when
        // they do not fit the file header. Requiring 64 zero bytes there rules that out, so the
        // header's own numbers hold.
        const Elf64_Shdr zero{};
        if (std::memcmp(&section(0), &zero, sizeof zero) != 0) {
            add(Rule::section_headers, "section 0 is not null (extended section numbering)");
        }
        // The range test must stay before the type test, which indexes the section headers with
        // the same number.
        if (h.e_shstrndx == SHN_UNDEF || h.e_shstrndx >= count() || section(h.e_shstrndx).sh_type != SHT_STRTAB) {
            add(Rule::section_headers, "the section names' table, section " + std::to_string(h.e_shstrndx) +
                                           ", is no string table of the file");
        }
        for (std::size_t i = 1; i < count(); ++i) {
            // contents() reports through `inside` whether the section's bytes lie within the file.
            // Since a failure here ends the run, later checks call contents() without asking
            // again.
            bool inside;
            image_->contents(i, &inside);
            if (!inside) add(Rule::section_headers, name(i) + " lies beyond the end of the file");
            const std::uint64_t align = section(i).sh_addralign;
            // A power of two shares no bit with the number below it: 16 & 15 is 0, while 12 & 11
            // is 8 and is reported. An alignment of 0 passes as well, and ELF gives it the same
            // meaning as 1.
            if ((align & (align - 1)) != 0) {
                add(Rule::section_headers, name(i) + " is aligned to " + hex(align) + ", not a power of two");
            }
        }
        return violations_.empty();
    }

    // Takes any index, even one from the file that is out of range, and answers false for it.
    bool is(std::size_t index, std::uint32_t type) const { return index < count() && section(index).sh_type == type; }

    // Every link and info in range, and of the kind its section's type needs.
    void links() {
        // More than one symbol table is reported after the loop; an object with none passes this
        // rule.
        std::size_t symtabs = 0;
        for (std::size_t i = 1; i < count(); ++i) {
            const Elf64_Shdr& s = section(i);
            if (s.sh_link >= count()) {
                add(Rule::section_links,
                    name(i) + " links section " + std::to_string(s.sh_link) + ", of " + std::to_string(count()));
                // The tests below look at the linked section, so a link out of range ends the
                // checks of this section, though not of the others.
                continue;
            }
            // sh_info names a section when SHF_INFO_LINK says so, and for relocations even without
            // the flag. For other types it can mean something else: in a symbol table it counts
            // the locals, in a group it is the signing symbol.
            const bool info_link = (s.sh_flags & SHF_INFO_LINK) != 0 || is_relocations(s.sh_type);
            if (info_link && (s.sh_info == 0 || s.sh_info >= count())) {
                add(Rule::section_links,
                    name(i) + " applies to section " + std::to_string(s.sh_info) + ", of " + std::to_string(count()));
            }
            // Section 0 is the null section, so a link of 0 passes the range test above but gives
            // no section to be ordered after.
            if ((s.sh_flags & SHF_LINK_ORDER) != 0 && s.sh_link == 0) {
                add(Rule::section_links, name(i) + " is ordered after no section");
            }
            switch (s.sh_type) {
                case SHT_SYMTAB:
                    ++symtabs;
                    if (!is(s.sh_link, SHT_STRTAB)) add(Rule::section_links, name(i) + " links no string table");
                    break;
                case SHT_DYNSYM: add(Rule::section_links, name(i) + " is a dynamic symbol table"); break;
                case SHT_RELA:
                case SHT_REL:
                case SHT_GROUP:
                    if (!is(s.sh_link, SHT_SYMTAB)) add(Rule::section_links, name(i) + " links no symbol table");
                    // An sh_info out of range was reported above without leaving the loop, so it
                    // is tested again here before it is used as an index.
                    if (is_relocations(s.sh_type) && s.sh_info < count() &&
                        (s.sh_info == i || is_relocations(section(s.sh_info).sh_type) ||
                         section(s.sh_info).sh_type == SHT_SYMTAB || section(s.sh_info).sh_type == SHT_STRTAB ||
                         section(s.sh_info).sh_type == SHT_GROUP || section(s.sh_info).sh_type == SHT_NOBITS)) {
                        add(Rule::section_links, name(i) + " applies to " + name(s.sh_info) +
                                                     ", which holds no code "
                                                     "or data to relocate");
                    }
                    break;
                default: break;
            }
        }
        if (symtabs > 1) add(Rule::section_links, std::to_string(symtabs) + " symbol tables, not one");
    }

    // Each string table starts and ends with a NUL. That every name is
    // inside its table the reader holds the object to before any rule.
    void strings() {
        for (std::size_t i = 1; i < count(); ++i) {
            // The bytes of a compressed table are a compression header and packed data, whose
            // first and last byte say nothing about the strings.
            if (section(i).sh_type != SHT_STRTAB || (section(i).sh_flags & SHF_COMPRESSED) != 0) continue;
            const auto bytes = image_->contents(i);
            if (bytes.empty() || bytes.front() != 0 || bytes.back() != 0) {
                add(Rule::string_tables, name(i) + " is a string table that does not start and end with a NUL");
            }
        }
    }

    // Flags of known meaning, that the contents bear out.
    void flags() {
        std::set<std::size_t> grouped;
        for (std::size_t i = 1; i < count(); ++i) {
            if (section(i).sh_type != SHT_GROUP || section(i).sh_entsize != 4) continue;
            const auto bytes = image_->contents(i);
            for (std::size_t at = 4; at + 4 <= bytes.size(); at += 4) grouped.insert(read_at<std::uint32_t>(bytes, at));
        }
        for (std::size_t i = 1; i < count(); ++i) {
            const Elf64_Shdr& s = section(i);
            const auto bytes = image_->contents(i);
            if ((s.sh_flags & ~kKnownFlags) != 0) {
                add(Rule::section_flags,
                    name(i) + " has flags " + hex(s.sh_flags & ~kKnownFlags) + " of no meaning every linker knows");
            }
            const bool compressed = (s.sh_flags & SHF_COMPRESSED) != 0;
            // A compressed section's contents as the linkers read them,
            // decompressed: their last entry, for the strings' check.
            std::span<const unsigned char> contents = bytes;
            std::vector<unsigned char> tail;
            bool readable = true;
            if (compressed) {
                const bool header = bytes.size() >= sizeof(Elf64_Chdr);
                const std::uint32_t type = header ? read_at<Elf64_Chdr>(bytes, 0).ch_type : 0;
                if ((s.sh_flags & SHF_ALLOC) != 0 || s.sh_type == SHT_NOBITS || !header ||
                    (type != ELFCOMPRESS_ZLIB && type != 2 /* ELFCOMPRESS_ZSTD */)) {
                    add(Rule::section_flags, name(i) +
                                                 " is compressed, but not as a non-loaded section of "
                                                 "zlib or zstd contents with its header");
                    readable = false;
                } else if (Decompressed d = decompress_section(bytes, std::max<std::size_t>(s.sh_entsize, 1));
                           !d.as_its_header_says) {
                    add(Rule::section_flags, name(i) + " is compressed, but does not decompress to the " +
                                                 std::to_string(read_at<Elf64_Chdr>(bytes, 0).ch_size) +
                                                 " bytes its header gives: every link with it fails");
                    readable = false;
                } else {
                    tail = std::move(d.tail);
                    contents = tail;
                }
            }
            const std::uint64_t size = uncompressed_size(i);
            if ((s.sh_flags & SHF_MERGE) != 0 && readable) {
                if (s.sh_entsize == 0 || size % s.sh_entsize != 0) {
                    add(Rule::section_flags, name(i) + " is merged in entries of " + std::to_string(s.sh_entsize) +
                                                 " bytes, which its " + std::to_string(size) + " do not divide");
                } else if ((s.sh_flags & SHF_STRINGS) != 0 && size != 0 &&
                           (contents.size() < s.sh_entsize ||
                            std::any_of(contents.end() - static_cast<std::ptrdiff_t>(s.sh_entsize), contents.end(),
                                        [](unsigned char c) { return c != 0; }))) {
                    add(Rule::section_flags, name(i) + " is merged as strings, but its last is not terminated");
                }
            }
            const bool table = s.sh_type == SHT_SYMTAB || s.sh_type == SHT_STRTAB || is_relocations(s.sh_type) ||
                               s.sh_type == SHT_GROUP;
            if (table && (s.sh_flags & (SHF_ALLOC | SHF_WRITE | SHF_EXECINSTR | SHF_TLS)) != 0) {
                add(Rule::section_flags, name(i) + " is a table for the linker, flagged to be loaded");
            }
            if ((s.sh_flags & SHF_TLS) != 0 && (s.sh_flags & SHF_ALLOC) == 0) {
                add(Rule::section_flags, name(i) + " is thread-local but not loaded");
            }
            if (((s.sh_flags & SHF_GROUP) != 0) != (grouped.count(i) != 0)) {
                add(Rule::section_flags,
                    name(i) + ((s.sh_flags & SHF_GROUP) != 0 ? " is flagged as a group member, and no group holds it"
                                                             : " is held by a group, and not flagged as its member"));
            }
        }
    }

    // Each group of whole 4-byte entries, its flag word first. The symbol
    // and relocation tables' entry sizes the reader holds the object to
    // before any rule: a relocation sh_entsize leaves unread would still be
    // applied.
    void entries() {
        for (std::size_t i = 1; i < count(); ++i) {
            const Elf64_Shdr& s = section(i);
            if (s.sh_type == SHT_GROUP) {
                if (s.sh_entsize != 4 || s.sh_size % 4 != 0 || s.sh_size < 4) {
                    add(Rule::table_entries, name(i) + " holds " + std::to_string(s.sh_size) + " bytes in entries of " +
                                                 std::to_string(s.sh_entsize) + ", not whole entries of 4");
                    // group() reads the flag word unconditionally and then steps by 4, so it must
                    // not be given a group that is shorter than one word.
                    continue;
                }
                group(i);
            }
            if (is_relocations(s.sh_type)) relocations(i);
        }
    }

    void group(std::size_t index) {
        const auto bytes = image_->contents(index);
        // Clears the GRP_COMDAT bit and reports whatever remains. A flag word of 0, a group that
        // is not COMDAT, is accepted.
        if ((read_at<std::uint32_t>(bytes, 0) & ~static_cast<std::uint32_t>(GRP_COMDAT)) != 0) {
            add(Rule::table_entries, name(index) + " has group flags other than GRP_COMDAT");
        }
        // Member 0 is refused along with numbers past the end, as section 0 is the null section.
        for (std::size_t at = 4; at + 4 <= bytes.size(); at += 4) {
            const auto member = read_at<std::uint32_t>(bytes, at);
            if (member == 0 || member >= count()) {
                add(Rule::table_entries,
                    name(index) + " holds section " + std::to_string(member) + ", of " + std::to_string(count()));
            }
        }
        // sh_info is the index of the signing symbol in the table sh_link names, which links() has
        // shown to be a symbol table. With 3 symbols the indexes 0 to 2 are in range and 3 is
        // reported.
        if (section(index).sh_info >= entries_of(section(index).sh_link, sizeof(Elf64_Sym))) {
            add(Rule::table_entries, name(index) + " is signed by a symbol beyond its symbol table");
        }
    }

    // The size of a section's contents, as its compression header gives it
    // for a compressed one.
    std::uint64_t uncompressed_size(std::size_t index) const {
        const auto bytes = image_->contents(index);
        // A section too short for its compression header falls back to sh_size, so the header is
        // never read past the end; flags() reports such a section.
        if ((section(index).sh_flags & SHF_COMPRESSED) == 0 || bytes.size() < sizeof(Elf64_Chdr)) {
            return section(index).sh_size;
        }
        return read_at<Elf64_Chdr>(bytes, 0).ch_size;
    }

    // Each relocation patches bytes inside its section (that it names a
    // symbol of its table the reader holds the object to).
    void relocations(std::size_t index) {
        const Elf64_Shdr& s = section(index);
        const auto bytes = image_->contents(index);
        const std::uint64_t target = s.sh_info < count() ? uncompressed_size(s.sh_info) : 0;
        for (std::size_t at = 0; at < bytes.size(); at += s.sh_entsize) {
            const auto offset = read_at<std::uint64_t>(bytes, at);
            const auto info = read_at<std::uint64_t>(bytes, at + 8);
            const std::string what = name(index) + " entry " + std::to_string(at / s.sh_entsize);
            const std::size_t width = relocation_width(static_cast<std::uint32_t>(ELF64_R_TYPE(info))).value_or(0);
            if (offset > target || std::max<std::size_t>(width, 1) > target - offset) {
                add(Rule::table_entries,
                    what + " patches +" + hex(offset) + ", beyond the " + hex(target) + " bytes of " + name(s.sh_info));
            }
        }
    }

    // The locals first, sh_info of them, then the globals; every symbol of
    // a known kind, in a section of the file; section and file symbols as
    // every compiler writes them.
    void symbols() {
        for (std::size_t t = 1; t < count(); ++t) {
            if (section(t).sh_type != SHT_SYMTAB) continue;
            const std::size_t n = entries_of(t, sizeof(Elf64_Sym));
            const auto table = image_->contents(t);
            // For a symbol table sh_info is one more than the index of the last local symbol. It
            // counts the null symbol, so it is at least 1.
            const std::size_t locals = section(t).sh_info;
            if (n == 0 || locals == 0 || locals > n) {
                add(Rule::symbol_table, name(t) + " says its first " + std::to_string(locals) + " of " +
                                            std::to_string(n) + " symbols are local, the null symbol among them");
            }
            const Elf64_Sym zero{};
            // Needs at least one entry, or there would be no 24 bytes to compare.
            if (n > 0 && std::memcmp(table.data(), &zero, sizeof zero) != 0) {
                add(Rule::symbol_table, "symbol 0 is not null");
            }
            // Symbol 0 has its own rule above and is left out. With n of 0 the loop does not run,
            // so symbols are not read at a wrong entry size.
            for (std::size_t i = 1; i < n; ++i) symbol(i, read_at<Elf64_Sym>(table, i * sizeof(Elf64_Sym)), locals);
        }
    }

    void symbol(std::size_t i, const Elf64_Sym& sym, std::size_t locals) {
        const std::string what = "symbol " + std::to_string(i);
        const unsigned bind = ELF64_ST_BIND(sym.st_info);
        const unsigned type = ELF64_ST_TYPE(sym.st_info);
        // Both directions matter: with 3 locals, symbols 1 and 2 must be local and symbol 3
        // onwards must not be.
        if ((bind == STB_LOCAL) != (i < locals)) {
            add(Rule::symbol_table, what + " is " + binding_name(bind) + (i < locals ? " among the " : " after the ") +
                                        std::to_string(locals) + " the table says are local");
        }
        if (bind != STB_LOCAL && bind != STB_GLOBAL && bind != STB_WEAK && bind != STB_GNU_UNIQUE) {
            add(Rule::symbol_table, what + " has binding " + std::to_string(bind));
        }
        // Types 0 to STT_TLS are the standard ones; STT_GNU_IFUNC is the one accepted above them.
        if (type > STT_TLS && type != STT_GNU_IFUNC)
            add(Rule::symbol_table, what + " has type " + std::to_string(type));
        // The low two bits of st_other hold the symbol's visibility, so its four values pass and
        // any higher bit is reported.
        if ((sym.st_other & ~0x3u) != 0) add(Rule::symbol_table, what + " has other bits " + hex(sym.st_other));
        // False for undefined symbols and for the reserved numbers from SHN_LORESERVE up, which
        // are no indexes into the section headers. Of the reserved ones only SHN_ABS and
        // SHN_COMMON are accepted below.
        const bool in_section = sym.st_shndx != SHN_UNDEF && sym.st_shndx < SHN_LORESERVE;
        if (in_section && sym.st_shndx >= count()) {
            add(Rule::symbol_table,
                what + " is in section " + std::to_string(sym.st_shndx) + ", of " + std::to_string(count()));
        } else if (sym.st_shndx >= SHN_LORESERVE && sym.st_shndx != SHN_ABS && sym.st_shndx != SHN_COMMON) {
            add(Rule::symbol_table, what + " is in the reserved section " + hex(sym.st_shndx));
        }
        // A relocation against a section symbol is read by the section's
        // name by some readers, by the symbol's by others.
        if (type == STT_SECTION && (bind != STB_LOCAL || !in_section || sym.st_name != 0 || sym.st_value != 0)) {
            add(Rule::symbol_table, what + " is a section symbol not local, nameless and at the start of its section");
        }
        if (type == STT_FILE && (bind != STB_LOCAL || sym.st_shndx != SHN_ABS)) {
            add(Rule::symbol_table, what + " is a file symbol not local and absolute");
        }
    }

    // The records of .eh_frame as both libdw and the linkers read them: each
    // of a 32-bit length inside the section, one after the other to its end;
    // a zero length only as its last four bytes.
    void unwind_records() {
        for (std::size_t i = 1; i < count(); ++i) {
            const ElfSection* s = elf_.section_at(i);
            // Goes by the name and not the section type, and does not stop at the first match:
            // each section of this name is walked with its own set of CIEs.
            if (s == nullptr || s->name != ".eh_frame") continue;
            if ((section(i).sh_flags & SHF_COMPRESSED) != 0) {
                add(Rule::unwind_records, name(i) + " is compressed");
                continue;
            }
            const auto bytes = image_->contents(i);
            // The offsets at which CIEs start, filled as the walk goes on, so an FDE can refer
            // only to a CIE that came earlier in the same section.
            std::set<std::size_t> cies;
            for (std::size_t at = 0; at < bytes.size();) {
                const std::string where = name(i) + " +" + hex(at);
                // Once this has passed, `bytes.size() - at - 4` further down cannot wrap below
                // zero.
                if (bytes.size() - at < 4) {
                    add(Rule::unwind_records, where + ": a record's length cut short");
                    break;
                }
                const auto length = read_at<std::uint32_t>(bytes, at);
                if (length == 0) {
                    if (at + 4 != bytes.size()) {
                        add(Rule::unwind_records, where +
                                                      ": a zero terminator before the end, where libdw stops "
                                                      "and the linkers read on");
                    }
                    // A zero length ends the walk wherever it stands; what follows it is not
                    // examined as records.
                    break;
                }
                // Has to come before the length test, which would report this marker as a record
                // running beyond the section.
                if (length == kExtendedLength) {
                    add(Rule::unwind_records, where + ": a 64-bit length, which the linkers do not read");
                    break;
                }
                // The length does not count its own 4 bytes. It must cover at least the 4-byte
                // field after it, which is read next, and reach no further than the end of the
                // section.
                if (length < 4 || length > bytes.size() - at - 4) {
                    add(Rule::unwind_records, where + ": a record of " + std::to_string(length) +
                                                  " bytes, beyond the section or without its CIE pointer");
                    // Without a usable length there is no telling where the next record starts, so
                    // the walk ends. A wrong CIE pointer below does not end it.
                    break;
                }
                // Zero marks a CIE. In an FDE the field is the distance back from itself to its
                // CIE: with a CIE at 0 and an FDE at 24, the field is at 28 and must hold 28, as
                // 28 - 28 is 0. An `id` larger than the field's own offset would wrap the
                // subtraction, so it is refused first.
                const auto id = read_at<std::uint32_t>(bytes, at + 4);
                if (id == 0) {
                    cies.insert(at);
                } else if (id > at + 4 || cies.count(at + 4 - id) == 0) {
                    add(Rule::unwind_records, where + ": an FDE whose CIE pointer names no CIE before it");
                }
                // A CIE at 0 of length 20 takes 24 bytes, so the next record is at 24. Widening
                // the length before the addition keeps the sum from being done in 32 bits.
                at += 4 + std::size_t{length};
            }
        }
    }

    // Held by reference, so the view must outlive the checker.
    const ElfView& elf_;
    // Null until run() has read the image. identity() runs before that and must keep to
    // elf_.image.
    const ElfImage* image_ = nullptr;
    // Also the signal between stages: identity(), headers() and run() go on only while it is
    // empty.
    std::vector<Violation> violations_;
};

}  // namespace

// The checker is a temporary that lives until the call returns, which is as long as its reference
// to `elf` and its pointer to the image are needed.
std::vector<Violation> well_formed_violations(const ElfView& elf) { return WellFormed(elf).run(); }

}  // namespace syscall_ret::verify
