// SPDX-License-Identifier: MIT
#include "verify/elf/elf_view.h"

#include "verify/elf/compressed_sections.h"

#include <elf.h>
#include <gelf.h>
#include <libelf.h>

#include <algorithm>
#include <bit>
#include <bitset>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <map>
#include <numeric>
#include <optional>
#include <set>
#include <span>
#include <string_view>

#include "verify/elf/lto_symbols.h"
#include "verify/report/hex.h"

namespace syscall_ret::verify {

namespace {

// What a message names an image after: a file, or its archive's member,
// put into words only when a message is made.
class Where {
public:
    explicit Where(const std::string& path, const std::string* member = nullptr) : path_(path), member_(member) {}
    friend std::string operator+(const Where& where, const char* text) {
        return (where.member_ != nullptr ? where.path_ + "(" + *where.member_ + ")" : where.path_) + text;
    }

private:
    const std::string& path_;
    const std::string* member_;
};

// The names of a string table: each found in bounded time, by the table's
// last NUL, as libelf would find it (an offset within the table that a NUL
// ends); a compressed table is read through libelf.
class StringTable {
public:
    StringTable(Elf* elf, std::size_t index, std::string_view image) : elf_(elf), index_(index) {
        GElf_Shdr header;
        Elf_Scn* scn = elf_getscn(elf, index);
        if (scn != nullptr && gelf_getshdr(scn, &header) != nullptr) find(header, image);
    }
    // `header`: the table's, as libelf gives it; null where it gives none.
    StringTable(Elf* elf, std::size_t index, const GElf_Shdr* header, std::string_view image)
        : elf_(elf), index_(index) {
        if (header != nullptr) find(*header, image);
    }

    // The name at `offset`, or null where none is.
    const char* at(std::size_t offset) const {
        if (!in_place_) return elf_strptr(elf_, index_, offset);
        return offset < ends_ ? bytes_.data() + offset : nullptr;
    }

    // Whether `name`, one at() gives, starts with `prefix`, or is `whole`:
    // read no further than what it is compared with.
    bool starts_with(const char* name, std::string_view prefix) const {
        if (!in_place_) return std::string_view(name).starts_with(prefix);
        const auto left = static_cast<std::size_t>(bytes_.data() + bytes_.size() - name);
        return left >= prefix.size() &&
               (prefix.empty() || (name[0] == prefix[0] && std::memcmp(name, prefix.data(), prefix.size()) == 0));
    }
    bool is(const char* name, std::string_view whole) const {
        return starts_with(name, whole) && name[whole.size()] == '\0';
    }

private:
    void find(const GElf_Shdr& header, std::string_view image) {
        if ((header.sh_flags & SHF_COMPRESSED) != 0 || header.sh_type == SHT_NOBITS ||
            header.sh_offset > image.size() || header.sh_size > image.size() - header.sh_offset) {
            return;
        }
        bytes_ = image.substr(header.sh_offset, header.sh_size);
        const void* last = memrchr(bytes_.data(), '\0', bytes_.size());
        ends_ = last != nullptr ? static_cast<std::size_t>(static_cast<const char*>(last) - bytes_.data()) + 1 : 0;
        in_place_ = true;
    }

    Elf* elf_;
    std::size_t index_;
    std::string_view bytes_;
    std::size_t ends_ = 0;  // no name starts at or past this offset
    bool in_place_ = false;
};

// Whether a section's entries are read where they lie in the image: the
// image is this machine's (`native`: native()) and the section is not
// compressed.
bool entries_in_place(bool native, const GElf_Shdr& header) {
    return native && (header.sh_flags & SHF_COMPRESSED) == 0;
}

// The entries of a symbol table, as gelf_getsym() gives them: read in
// place where libelf's data, or the table's bytes in the image, are this
// machine's Elf64_Sym.
class SymbolEntries {
public:
    SymbolEntries(Elf* elf, Elf_Data* data) : data_(data) {
        if (data != nullptr && gelf_getclass(elf) == ELFCLASS64 && data->d_type == ELF_T_SYM) {
            in_place_ = static_cast<const char*>(data->d_buf);
            count_ = data->d_size / sizeof(Elf64_Sym);
        }
    }
    explicit SymbolEntries(std::string_view bytes)
        : data_(nullptr), in_place_(bytes.data()), count_(bytes.size() / sizeof(Elf64_Sym)) {}
    // The entries of section `index`, whose header is `header`, within the
    // image: in place where they are this machine's (`native`: native())
    // and not compressed, else libelf's data.
    static SymbolEntries of(Elf* elf, std::size_t index, const GElf_Shdr& header, bool native, std::string_view image) {
        if (entries_in_place(native, header)) return SymbolEntries(image.substr(header.sh_offset, header.sh_size));
        return SymbolEntries(elf, elf_getdata(elf_getscn(elf, index), nullptr));
    }

    // Whether there are entries to read: in place, or libelf gave its data.
    bool readable() const { return in_place_ != nullptr || data_ != nullptr; }

    bool get(std::size_t index, GElf_Sym& sym) const {
        if (index < count_) {
            std::memcpy(&sym, in_place_ + index * sizeof sym, sizeof sym);
            return true;
        }
        return gelf_getsym(data_, static_cast<int>(index), &sym) != nullptr;
    }

private:
    Elf_Data* data_;
    const char* in_place_ = nullptr;
    std::size_t count_ = 0;
};

// Whether an image is of this machine's 64-bit class and byte order: what
// libelf gives of it as its GElf_ structures is the image's own bytes.
bool native(const GElf_Ehdr& file) {
    constexpr unsigned char kNative = std::endian::native == std::endian::little ? ELFDATA2LSB : ELFDATA2MSB;
    return file.e_ident[EI_CLASS] == ELFCLASS64 && file.e_ident[EI_DATA] == kNative;
}

// The section headers of an image, as gelf_getshdr() gives them, by
// index: copied from the image where it holds them as this machine's
// Elf64_Shdr, as libelf gives them, else read through libelf. `count`
// headers, checked to lie within the image. The index of the first libelf
// cannot read, or 0.
std::size_t read_section_headers(Elf* elf, const GElf_Ehdr& file, std::size_t count, std::string_view image,
                                 std::vector<GElf_Shdr>& headers) {
    headers.resize(count);
    if (native(file)) {
        std::memcpy(headers.data(), image.data() + file.e_shoff, count * sizeof(GElf_Shdr));
        return 0;
    }
    // Section 0's too, as libelf gives it to a relocation section that
    // links to it: zeros where it gives none.
    for (std::size_t index = 0; index < count; ++index) {
        Elf_Scn* scn = elf_getscn(elf, index);
        if (scn != nullptr && gelf_getshdr(scn, &headers[index]) != nullptr) continue;
        if (index != 0) return index;
        headers[0] = {};
    }
    return 0;
}

const std::vector<std::string> kNoPrefixes;

// The symbols of one symbol table, in table order: of a linked module,
// those `keep` names, where it names some (not null); `strings`, the header
// of its string table. A table a linker would refuse is a read error: entries of another size, names past its string
// table, a section index past the section headers. `native`: the image's
// entries are this machine's (native()), read in place where the table is
// not compressed.
std::vector<ElfSymbol> read_symbols(Elf* elf, std::size_t index, const GElf_Shdr& header, const std::string& table,
                                    const GElf_Shdr* strings, bool native, const Where& where, std::string_view image,
                                    const std::vector<std::string>* keep, std::string& error) {
    std::vector<ElfSymbol> out;
    const std::size_t entry = gelf_fsize(elf, ELF_T_SYM, 1, EV_CURRENT);
    if (header.sh_entsize != entry || header.sh_size % entry != 0) {
        error = where + ": " + table + " has entries of " + std::to_string(header.sh_entsize) + " bytes in " +
                std::to_string(header.sh_size) + ", not of " + std::to_string(entry);
        return out;
    }
    const std::size_t count = header.sh_size / entry;
    std::size_t sections = 0;
    // Within the image, as every section is (checked before).
    const SymbolEntries entries = SymbolEntries::of(elf, index, header, native, image);
    if ((!entries.readable() && count != 0) || elf_getshdrnum(elf, &sections) != 0) {
        error = where + ": cannot read " + table + ": " + elf_errmsg(-1);
        return out;
    }
    const StringTable names(elf, header.sh_link, strings, image);
    // The first bytes of the names kept: most names are passed over by theirs.
    std::bitset<256> first;
    for (const std::string& prefix : keep != nullptr ? *keep : kNoPrefixes) {
        if (prefix.empty()) {
            first.set();
        } else {
            first.set(static_cast<unsigned char>(prefix[0]));
        }
    }
    for (std::size_t i = 0; i < count; ++i) {
        GElf_Sym sym;
        const char* name = entries.get(i, sym) ? names.at(sym.st_name) : nullptr;
        if (name == nullptr) {
            error = where + ": symbol " + std::to_string(i) + " of " + table + " has no name in its string table";
            return out;
        }
        if (sym.st_shndx >= sections && sym.st_shndx < SHN_LORESERVE) {
            error = where + ": symbol " + std::to_string(i) + " of " + table + " (" + name +
                    ") is defined in section " + std::to_string(sym.st_shndx) + ", past the " +
                    std::to_string(sections) + " sections";
            return out;
        }
        if (keep != nullptr && (!first[static_cast<unsigned char>(*name)] ||
                                std::none_of(keep->begin(), keep->end(), [&](const std::string& prefix) {
                                    return names.starts_with(name, prefix);
                                }))) {
            continue;
        }
        out.push_back({table, i, name, static_cast<unsigned>(GELF_ST_TYPE(sym.st_info)),
                       static_cast<unsigned>(GELF_ST_BIND(sym.st_info)),
                       static_cast<unsigned>(GELF_ST_VISIBILITY(sym.st_other)), sym.st_shndx, sym.st_value,
                       sym.st_size});
    }
    return out;
}

// Each whole note of a note section, in order: its owner's name (NULs and
// all), type and descriptor; returns the bytes after the last whole note.
template <typename Visit>
std::size_t for_each_note(std::span<const unsigned char> note, Visit visit) {
    std::size_t at = 0;
    while (at < note.size()) {
        std::uint32_t namesz, descsz, type;
        if (note.size() - at < 12) break;
        std::memcpy(&namesz, &note[at], 4);
        std::memcpy(&descsz, &note[at + 4], 4);
        std::memcpy(&type, &note[at + 8], 4);
        const std::size_t name = at + 12;
        if (namesz > note.size() - name) break;
        const std::size_t desc = name + ((std::size_t{namesz} + 3) & ~std::size_t{3});
        if (desc > note.size() || descsz > note.size() - desc) break;
        const std::string owner(note.begin() + static_cast<std::ptrdiff_t>(name),
                                note.begin() + static_cast<std::ptrdiff_t>(name + namesz));
        visit(owner, type, std::span<const unsigned char>(note.data() + desc, descsz));
        at = desc + ((std::size_t{descsz} + 7) & ~std::size_t{7});
    }
    return at < note.size() ? note.size() - at : 0;
}

const std::string kGnuOwner("GNU", 4);

// The properties of a .note.gnu.property section, into `view`: every note
// must be a GNU one of type NT_GNU_PROPERTY_TYPE_0.
void read_properties(std::span<const unsigned char> note, ElfView& view) {
    const std::size_t rest =
        for_each_note(note, [&](const std::string& owner, std::uint32_t type, std::span<const unsigned char> desc) {
            if (owner != kGnuOwner || type != NT_GNU_PROPERTY_TYPE_0) {
                view.other_notes.push_back("a note of type " + std::to_string(type) + " named \"" +
                                           owner.substr(0, owner.find('\0')) + "\"");
                return;
            }
            // Properties: type, size, data padded to 8 bytes on ELFCLASS64.
            for (std::size_t p = 0; p < desc.size();) {
                std::uint32_t ptype, psize;
                if (desc.size() - p < 8) {
                    view.other_notes.push_back("a truncated property");
                    break;
                }
                std::memcpy(&ptype, &desc[p], 4);
                std::memcpy(&psize, &desc[p + 4], 4);
                if (psize > desc.size() - p - 8) {
                    view.other_notes.push_back("property " + std::to_string(ptype) + " beyond its note");
                    break;
                }
                const auto data = desc.begin() + static_cast<std::ptrdiff_t>(p + 8);
                view.properties.push_back({ptype, {data, data + psize}});
                if (ptype == GNU_PROPERTY_X86_FEATURE_1_AND && psize >= 4)
                    std::memcpy(&view.x86_features, &desc[p + 8], 4);
                p += 8 + ((std::size_t{psize} + 7) & ~std::size_t{7});
            }
        });
    if (rest != 0) view.other_notes.push_back(std::to_string(rest) + " bytes that are no whole note");
}

// The build-id of a .note.gnu.build-id section, in lowercase hex: its GNU
// note of type NT_GNU_BUILD_ID; empty when it holds none.
std::string read_build_id(std::span<const unsigned char> note) {
    std::string id;
    for_each_note(note, [&](const std::string& owner, std::uint32_t type, std::span<const unsigned char> desc) {
        if (!id.empty() || owner != kGnuOwner || type != NT_GNU_BUILD_ID) return;
        for (const unsigned char byte : desc) id += hex(0x100 | byte).substr(3);
    });
    return id;
}

// The addend an SHT_REL relocation keeps in the field it patches.
std::int64_t implicit_addend(const ElfView& view, std::size_t target, std::uint32_t type, std::uint64_t offset) {
    // This reads the bytes already gathered in the view, so the target section must be in
    // view.sections before any relocation is read.
    const ElfSection* s = view.section_at(target);
    const std::size_t bytes = type == R_X86_64_64 ? 8 : 4;
    // A field that does not lie within the section's bytes, as in a SHT_NOBITS section, which has
    // none, counts as an addend of 0.
    if (s == nullptr || offset > s->bytes.size() || bytes > s->bytes.size() - offset) return 0;
    if (bytes == 8) {
        std::int64_t v;
        std::memcpy(&v, &s->bytes[offset], 8);
        return v;
    }
    std::int32_t v;
    std::memcpy(&v, &s->bytes[offset], 4);
    // R_X86_64_32 is zero-extended and the other 4-byte types are sign-extended: a field of ff ff
    // ff ff is 4294967295 for the first and -1 for R_X86_64_PC32.
    return type == R_X86_64_32 ? std::int64_t{static_cast<std::uint32_t>(v)} : std::int64_t{v};
}

// Whether section `index` of `elf` is a string table.
bool string_table(Elf* elf, std::size_t index) {
    GElf_Shdr header;
    // Index 0 is turned away first, as section 0 is a reserved entry and not a table to take names
    // from.
    Elf_Scn* scn = index != SHN_UNDEF ? elf_getscn(elf, index) : nullptr;
    return scn != nullptr && gelf_getshdr(scn, &header) != nullptr && header.sh_type == SHT_STRTAB;
}

// The relocations of one SHT_REL or SHT_RELA section, with the names of the
// symbols they refer to.
// Of a view that keeps some symbols, `kept` holds them by table and index,
// and the symbols the relocations name are kept too.
using KeptSymbols = std::set<std::pair<std::string, std::size_t>>;

// `headers`: the image's section headers, by index. `native`: the image's
// entries are this machine's (native()), read in place where the section is
// not compressed.
void read_relocations(Elf* elf, std::size_t index, const GElf_Shdr& header, std::span<const GElf_Shdr> headers,
                      const StringTable& names, bool relocatable, bool native, const Where& where, ElfView& view,
                      KeptSymbols& kept, std::string& error) {
    const bool rela = header.sh_type == SHT_RELA;
    // An archive's member read for some symbols alone: checked, not kept.
    const bool keep = !relocatable || view.every_symbol;
    const char* const section_name = names.at(header.sh_name);
    // Messages are made only when needed.
    const auto at = [&] { return where + ": " + section_name; };
    const std::size_t entry = gelf_fsize(elf, rela ? ELF_T_RELA : ELF_T_REL, 1, EV_CURRENT);
    if (header.sh_entsize != entry || header.sh_size % entry != 0) {
        error = at() + " has entries of " + std::to_string(header.sh_entsize) + " bytes in " +
                std::to_string(header.sh_size) + ", not of " + std::to_string(entry);
        return;
    }
    const std::size_t sections = headers.size();
    const bool in_place = entries_in_place(native, header);
    Elf_Data* data = in_place ? nullptr : elf_getdata(elf_getscn(elf, index), nullptr);
    if (!in_place && data == nullptr && header.sh_size != 0) {
        error = "cannot read " + at() + ": " + elf_errmsg(-1);
        return;
    }
    // Within the image, as every section is (checked before).
    const unsigned char* const entries = reinterpret_cast<const unsigned char*>(view.image.data()) + header.sh_offset;
    // A linked file's relocations may name no symbol table (a static
    // executable's IRELATIVE ones); an object's always name one.
    GElf_Shdr symtab_header{};
    std::string_view symbol_table;
    std::size_t symbol_count = 0;
    if (header.sh_link != 0 || relocatable) {
        // Section 0 is none, whatever its header claims.
        if (header.sh_link != 0 && header.sh_link < sections) symtab_header = headers[header.sh_link];
        if (header.sh_link >= sections ||
            (symtab_header.sh_type != SHT_SYMTAB && symtab_header.sh_type != SHT_DYNSYM)) {
            error = at() + " links to section " + std::to_string(header.sh_link) + ", which is no symbol table";
            return;
        }
        const char* const table_name = names.at(symtab_header.sh_name);
        if (table_name != nullptr) symbol_table = table_name;
        symbol_count = symtab_header.sh_size / gelf_fsize(elf, ELF_T_SYM, 1, EV_CURRENT);
    }
    // The entries and names of the symbols they name, read as read_symbols
    // reads them, where any are read.
    const std::string_view image(view.image.data(), view.image.size());
    const SymbolEntries symbol_entries = keep && symbol_count != 0
                                             ? SymbolEntries::of(elf, header.sh_link, symtab_header, native, image)
                                             : SymbolEntries(elf, nullptr);
    const StringTable symbol_names(elf, symtab_header.sh_link,
                                   symtab_header.sh_link < sections ? &headers[symtab_header.sh_link] : nullptr, image);
    // In an object, sh_info always names the section the relocations
    // apply to (clang 13 leaves SHF_INFO_LINK unset); in a linked file
    // only a section with that flag has one.
    const std::size_t target = relocatable || (header.sh_flags & SHF_INFO_LINK) != 0 ? header.sh_info : 0;
    if (target >= sections) {
        error = at() + " applies to section " + std::to_string(target) + ", past the " + std::to_string(sections) +
                " sections";
        return;
    }
    for (std::size_t i = 0; i < header.sh_size / entry; ++i) {
        GElf_Rela relocation;
        GElf_Rel rel;
        if (in_place) {
            std::memcpy(rela ? static_cast<void*>(&relocation) : &rel, entries + i * entry, entry);
        } else if (rela ? gelf_getrela(data, static_cast<int>(i), &relocation) == nullptr
                        : gelf_getrel(data, static_cast<int>(i), &rel) == nullptr) {
            error = "cannot read relocation " + std::to_string(i) + " of " + at() + ": " + elf_errmsg(-1);
            return;
        }
        if (!rela) {
            const auto type = static_cast<std::uint32_t>(GELF_R_TYPE(rel.r_info));
            relocation = {rel.r_offset, rel.r_info, implicit_addend(view, target, type, rel.r_offset)};
        }
        const std::size_t symbol_index = GELF_R_SYM(relocation.r_info);
        if (symbol_index >= symbol_count && symbol_index != 0) {
            error = at() + ": relocation " + std::to_string(i) + " names symbol " + std::to_string(symbol_index) +
                    ", past the " + std::to_string(symbol_count) + " of " +
                    (symbol_table.empty() ? "no symbol table" : std::string(symbol_table));
            return;
        }
        if (!keep) continue;
        std::string symbol;
        GElf_Sym sym;
        if (symbol_index != 0 && symbol_entries.get(symbol_index, sym)) {
            const char* n = symbol_names.at(sym.st_name);
            if (n != nullptr) symbol = n;
            if (n != nullptr && !view.every_symbol && kept.emplace(symbol_table, symbol_index).second) {
                view.symbols.push_back(
                    {std::string(symbol_table), symbol_index, n, static_cast<unsigned>(GELF_ST_TYPE(sym.st_info)),
                     static_cast<unsigned>(GELF_ST_BIND(sym.st_info)),
                     static_cast<unsigned>(GELF_ST_VISIBILITY(sym.st_other)), sym.st_shndx, sym.st_value, sym.st_size});
            }
            // A relocation against a section names the section.
            if (symbol.empty() && GELF_ST_TYPE(sym.st_info) == STT_SECTION) {
                GElf_Shdr s;
                Elf_Scn* named = elf_getscn(elf, sym.st_shndx);
                if (named != nullptr && gelf_getshdr(named, &s) != nullptr) {
                    const char* sn = names.at(s.sh_name);
                    if (sn != nullptr) symbol = sn;
                }
            }
        }
        view.relocations.push_back({section_name, header.sh_type, target,
                                    static_cast<std::uint32_t>(GELF_R_TYPE(relocation.r_info)), symbol,
                                    std::string(symbol_table), symbol_index, relocation.r_offset, relocation.r_addend});
    }
}

// Every section of one ELF image, its symbols, relocations and properties.
// What a linker would refuse to read is a read error, named after `where`.
// `headers`: storage for the image's section headers, kept from image to
// image so that each member of an archive does not allocate its own.
void read_sections(Elf* elf, const Where& where, const SymbolPrefixes& keep, bool member,
                   std::vector<GElf_Shdr>& headers, ElfView& view, std::string& error) {
    const std::uint64_t file_size = view.image.size();
    GElf_Ehdr file_header;
    std::size_t count = 0;
    if (gelf_getehdr(elf, &file_header) == nullptr || elf_getshdrnum(elf, &count) != 0) {
        error = where + ": cannot read the file header: " + elf_errmsg(-1);
        return;
    }
    // Where the file cannot hold its section headers, libelf counts none:
    // the count is the header's own where it gives one.
    count = std::max<std::size_t>(count, file_header.e_shnum);
    const std::size_t entry = gelf_fsize(elf, ELF_T_SHDR, 1, EV_CURRENT);
    if (count != 0 && (file_header.e_shentsize != entry || file_header.e_shoff > file_size ||
                       (file_size - file_header.e_shoff) / entry < count)) {
        error = where + ": " + std::to_string(count) + " section headers of " +
                std::to_string(file_header.e_shentsize) + " bytes at +" + hex(file_header.e_shoff) +
                " run past the end of the file's " + std::to_string(file_size) + " bytes, or are not of " +
                std::to_string(entry);
        return;
    }
    if (count == 0) {
        error = where + ": no section headers" +
                (file_header.e_type == ET_REL ? std::string()
                                              : ": the routine's symbols, section and unwind tables are found by them");
        return;
    }
    view.every_symbol = !keep || (file_header.e_type == ET_REL && !member);
    view.sections.reserve(count);
    std::size_t names = 0;
    const bool names_read = elf_getshdrstrndx(elf, &names) == 0;
    const std::string_view image(view.image.data(), view.image.size());
    const std::size_t unread = read_section_headers(elf, file_header, count, image, headers);
    const bool in_image = native(file_header);  // entries read where they lie
    const auto strtab = [&](std::size_t index) {
        return index != SHN_UNDEF && index < count && headers[index].sh_type == SHT_STRTAB;
    };
    // Every section within the file first, the section names among them.
    for (std::size_t index = 1; index < count; ++index) {
        const GElf_Shdr& header = headers[index];
        const auto at = [&] { return where + ": section " + std::to_string(index); };
        if (index == unread) {
            error = "cannot read " + at() + ": " + elf_errmsg(-1);
            return;
        }
        if (header.sh_type == SHT_NOBITS ||
            (header.sh_offset <= file_size && header.sh_size <= file_size - header.sh_offset)) {
            continue;
        }
        const char* name = names_read && string_table(elf, names) ? elf_strptr(elf, names, header.sh_name) : nullptr;
        error = at() + (name != nullptr ? " (" + std::string(name) + ")" : "") + ", " + std::to_string(header.sh_size) +
                " bytes at +" + hex(header.sh_offset) + ", runs past the end of the file's " +
                std::to_string(file_size) + " bytes";
        return;
    }
    if (!names_read) {
        error = where + ": cannot read the section headers: " + elf_errmsg(-1);
        return;
    }
    if (!strtab(names)) {
        error = where + ": e_shstrndx " + std::to_string(names) + " names no string table of section names";
        return;
    }
    const StringTable section_names(elf, names, &headers[names], image);
    for (std::size_t index = 1; index < count; ++index) {
        const GElf_Shdr& header = headers[index];
        const auto at = [&] { return where + ": section " + std::to_string(index); };
        const char* name = section_names.at(header.sh_name);
        if (name == nullptr) {
            error = at() + " has no name in the section names";
            return;
        }
        const auto named = [&] { return at() + " (" + name + ")"; };
        ElfSection& section = view.sections.emplace_back();
        section.index = index;
        section.name = name;
        section.type = header.sh_type;
        section.flags = header.sh_flags;
        section.size = header.sh_size;
        section.alignment = header.sh_addralign;
        section.link = header.sh_link;
        section.info = header.sh_info;
        section.address = header.sh_addr;
        section.offset = header.sh_offset;
        // Where they lie in the file, every section within it (checked above).
        if (header.sh_type != SHT_NOBITS) {
            section.bytes = {reinterpret_cast<const unsigned char*>(view.image.data()) + header.sh_offset,
                             static_cast<std::size_t>(header.sh_size)};
        }
        if (header.sh_type == SHT_SYMTAB || header.sh_type == SHT_DYNSYM) {
            if (!strtab(header.sh_link)) {
                error = named() + " links to section " + std::to_string(header.sh_link) + ", which is no string table";
                view.sections.pop_back();
                return;
            }
            auto symbols = read_symbols(elf, index, header, section.name, &headers[header.sh_link], in_image, where,
                                        image, view.every_symbol || !keep ? nullptr : &*keep, error);
            if (!error.empty()) {
                view.sections.pop_back();
                return;
            }
            if (view.symbols.empty()) {
                view.symbols = std::move(symbols);
            } else {
                view.symbols.insert(view.symbols.end(), symbols.begin(), symbols.end());
            }
        }
        const std::string_view named_as = section.name;
        if (named_as == std::string_view(".note.gnu.property")) read_properties(section.bytes, view);
        if (section.type == SHT_NOTE && named_as == std::string_view(".note.gnu.build-id"))
            view.build_id = read_build_id(section.bytes);
    }
    view.file_type = file_header.e_type;
    const bool relocatable = file_header.e_type == ET_REL;
    KeptSymbols kept;
    if (!view.every_symbol) {
        for (const ElfSymbol& s : view.symbols) kept.emplace(s.table, s.index);
    }
    // A linked module's program headers; libelf reads only those within the file.
    std::size_t segments = 0;
    if (elf_getphdrnum(elf, &segments) == 0) {
        for (std::size_t i = 0; i < segments; ++i) {
            GElf_Phdr p;
            if (gelf_getphdr(elf, static_cast<int>(i), &p) == nullptr) continue;
            view.segments.push_back({p.p_type, p.p_flags, p.p_offset, p.p_vaddr, p.p_filesz, p.p_memsz});
        }
    }
    for (std::size_t index = 1; index < count && error.empty(); ++index) {
        const GElf_Shdr& header = headers[index];
        if (header.sh_type == SHT_RELA || header.sh_type == SHT_REL) {
            read_relocations(elf, index, header, headers, section_names, relocatable, in_image, where, view, kept,
                             error);
        }
    }
    if (error.empty() && view.sections.empty()) error = where + ": no sections";
}

// The pages of a view's symbol tables and their names, read whole for the
// few symbols it keeps.
void release_symbol_tables(const ElfView& view, const std::string* table = nullptr) {
    if (view.file == nullptr) return;
    for (const ElfSection& s : view.sections) {
        if ((s.type != SHT_SYMTAB && s.type != SHT_DYNSYM) || (table != nullptr && s.name != *table)) continue;
        const ElfSection* names = view.section_at(s.link);
        for (const ElfSection* read : {&s, names}) {
            if (read != nullptr)
                view.file->release({reinterpret_cast<const char*>(read->bytes.data()), read->bytes.size()});
        }
    }
}

// One ELF image: the file's, or an archive member's.
// `member`: an archive's, whose symbols `keep` selects as a linked module's.
// `headers`: storage for its section headers (read_sections).
void read_object(const std::shared_ptr<const MappedFile>& file, std::string_view bytes, const Where& where,
                 const SymbolPrefixes& keep, bool member, std::vector<GElf_Shdr>& headers, ElfView& view,
                 std::string& error) {
    view.file = file;
    view.image = {bytes.data(), bytes.size()};
    // Read only: libelf converts what is not of this machine's byte order or
    // alignment into memory of its own.
    Elf* elf = elf_memory(const_cast<char*>(bytes.data()), bytes.size());
    if (elf == nullptr || elf_kind(elf) != ELF_K_ELF) {
        const int problem = elf_errno();
        error = where + ": an ELF header libelf cannot read" +
                (problem != 0 ? ": " + std::string(elf_errmsg(problem)) : "");
    } else {
        read_sections(elf, where, keep, member, headers, view, error);
        // An archive's pages are released as its members are read.
        if (!view.every_symbol && view.linked()) release_symbol_tables(view);
        // Before anything decompresses a section: none past the budget.
        const std::string problem = error.empty() ? compressed_sections_problem(view) : "";
        if (!problem.empty()) error = where + ": " + problem;
    }
    if (elf != nullptr) elf_end(elf);
}

// Thin archives that name thin archives: no deeper than this, and none
// naming one it is read through.
constexpr std::size_t kMostNesting = 8;

using File = std::shared_ptr<const MappedFile>;

constexpr std::string_view kArchiveMagic = "!<arch>\n";
constexpr std::string_view kThinMagic = "!<thin>\n";
// The octal escape ends after three digits. Written in hex, the escape would go on to take in the
// E, which is a hex digit too.
constexpr std::string_view kElfMagic = "\177ELF";
constexpr std::uint64_t kMemberHeader = 60;

// substr cuts at the end of the data, so input shorter than the magic compares unequal and needs
// no length check.
bool starts_with(std::string_view bytes, std::string_view magic) { return bytes.substr(0, magic.size()) == magic; }

// LLVM bitcode (clang's -flto), bare or in its wrapper.
bool llvm_bitcode(std::string_view bytes) {
    return starts_with(bytes, std::string_view("BC\xc0\xde", 4)) ||
           starts_with(bytes, std::string_view("\xde\xc0\x17\x0b", 4));
}

// Whether an archive member's name is the index's ("/", "/SYM64/") or the
// long names' ("//"); compared as views, by their sizes first.
bool special_name(std::string_view name) { return name == "/" || name == "/SYM64/" || name == "//"; }

// One member of an archive, as its header gives it.
struct Member {
    std::string name;      // a long name resolved; "/" or "/SYM64/" for the index, "//" for the long names
    std::uint64_t header;  // where its header starts
    std::uint64_t size;    // its header's size field
    bool special() const { return special_name(name); }
};

// A member header's size field: decimal digits, then spaces. A sign, a
// leading space or any other character is refused, as some linkers refuse
// it where others read a number.
std::optional<std::uint64_t> member_size(std::string_view field) {
    // The sum cannot overflow with the fields passed here: 10 characters of a size field, or at
    // most 15 of a "/N" name, are far below the 64-bit limit.
    std::uint64_t size = 0;
    std::size_t i = 0;
    for (; i < field.size() && field[i] >= '0' && field[i] <= '9'; ++i) {
        size = size * 10 + static_cast<std::uint64_t>(field[i] - '0');
    }
    // "123" followed by spaces gives 123. A blank field, "+12" and "12 3" give nothing.
    if (i == 0 || field.find_first_not_of(' ', i) != std::string_view::npos) return std::nullopt;
    return size;
}

// The members of an archive, in file order. Each header must be whole and
// each stored member (every member of a regular archive; the index and the
// long names of a thin one, whose objects are files of their own) lie within
// the file, padded to an even offset.
std::vector<Member> archive_members(const std::string& path, std::string_view file, bool thin, std::string& error) {
    std::vector<Member> members;
    std::string_view long_names;
    bool have_long_names = false;
    for (std::uint64_t at = kArchiveMagic.size(); at < file.size();) {
        const auto where = [&] { return path + ": the member header at +" + hex(at); };
        if (file.size() - at < kMemberHeader) {
            error = where() + " is cut short by the end of the file";
            return members;
        }
        const std::string_view header(file.data() + at, kMemberHeader);
        const std::optional<std::uint64_t> size = member_size(header.substr(48, 10));
        if (header.substr(58, 2) != "`\n" || !size) {
            error = where() + " is no member header (size field \"" + std::string(header.substr(48, 10)) + "\")";
            return members;
        }
        std::string_view name = header.substr(0, 16);
        name = name.substr(0, name.find_last_not_of(' ') + 1);
        const bool special = special_name(name);
        Member member{{}, at, *size};
        if (!special && name.size() > 1 && name[0] == '/') {
            // "/N": the name at offset N of the long names, ended by "/\n".
            const std::optional<std::uint64_t> offset = member_size(name.substr(1));
            const std::size_t end =
                offset && *offset < long_names.size() ? long_names.find("/\n", *offset) : std::string_view::npos;
            if (!have_long_names || end == std::string_view::npos) {
                error = where() + " names its member " + std::string(name) + ", which no long name is";
                return members;
            }
            member.name = std::string(long_names.substr(*offset, end - *offset));
        } else {
            member.name =
                std::string(!special && !name.empty() && name.back() == '/' ? name.substr(0, name.size() - 1) : name);
        }
        if (member.name.empty()) {
            error = where() + " names no member";
            return members;
        }
        // The index: a special member other than the long names.
        if (member.special() && member.name != std::string_view("//") && !members.empty()) {
            error = where() + " holds an index, which only the first member may be";
            return members;
        }
        if (member.name == std::string_view("//") && have_long_names) {
            error = where() + " holds a second table of long names";
            return members;
        }
        at += kMemberHeader;
        if (!thin || member.special()) {
            if (member.size > file.size() - at || (member.size % 2 != 0 && member.size == file.size() - at)) {
                error = path + ": member " + member.name + ", " + std::to_string(member.size) + " bytes at +" +
                        hex(at) + ", runs past the end of the file";
                return members;
            }
            if (member.name == std::string_view("//")) {
                long_names = std::string_view(file.data() + at, member.size);
                have_long_names = true;
            }
            at += member.size + member.size % 2;
        }
        members.push_back(std::move(member));
    }
    return members;
}

std::uint64_t big_endian(const char* bytes, std::size_t size) {
    std::uint64_t value = 0;
    // The cast to unsigned char keeps a byte such as 0xff from being sign-extended over the higher
    // bits. Bytes 00 00 01 02 give 258.
    for (std::size_t i = 0; i < size; ++i) value = value << 8 | static_cast<unsigned char>(bytes[i]);
    return value;
}

// The archive's index, the symbols a linker looks its members up by: a
// count, each symbol's member by the offset of its header, then the
// symbols' names; 32-bit words for "/", 64-bit ones for "/SYM64/". Each by
// name, with the member it sends a linker to.
std::vector<std::pair<std::string, std::size_t>> read_index(const std::string& path, std::string_view file,
                                                            const std::vector<Member>& members, std::string& error) {
    std::vector<std::pair<std::string, std::size_t>> entries;
    if (members.empty() || (members[0].name != "/" && members[0].name != "/SYM64/")) return entries;
    const std::uint64_t word = members[0].name == "/" ? 4 : 8;
    const std::string_view index(file.data() + members[0].header + kMemberHeader, members[0].size);
    const std::uint64_t count = index.size() >= word ? big_endian(index.data(), word) : 0;
    if (index.size() < word || count > (index.size() - word) / word) {
        error = path + ": its index of " + std::to_string(index.size()) + " bytes cannot hold the " +
                std::to_string(count) + " symbols it counts";
        return entries;
    }
    std::size_t name = word + count * word;
    for (std::uint64_t i = 0; i < count; ++i) {
        const std::size_t end = index.find('\0', name);
        if (end == std::string_view::npos) {
            error = path + ": its index names " + std::to_string(i) + " of the " + std::to_string(count) +
                    " symbols it counts";
            return entries;
        }
        std::string symbol(index.substr(name, end - name));
        const std::uint64_t header = big_endian(index.data() + word + i * word, word);
        // The members are in file order: by where their headers start.
        const auto member = std::lower_bound(members.begin(), members.end(), header,
                                             [](const Member& m, std::uint64_t at) { return m.header < at; });
        if (member == members.end() || member->header != header || member->special()) {
            error = path + ": its index sends " + symbol + " to +" + hex(header) + ", where no member starts";
            return entries;
        }
        entries.emplace_back(std::move(symbol), static_cast<std::size_t>(member - members.begin()));
        name = end + 1;
    }
    return entries;
}

using Take = std::function<void(ElfObject&&)>;

// A fresh object in the storage of `used`, of which `take` kept nothing:
// its vectors of sections and of index names, emptied, so that each member
// of an archive does not allocate its own.
ElfObject reusing(ElfObject&& used) {
    ElfObject fresh;
    fresh.view.sections = std::move(used.view.sections);
    fresh.view.sections.clear();
    fresh.index_names = std::move(used.index_names);
    fresh.index_names.clear();
    return fresh;
}

// An archive's pages are released in runs of at least this many bytes: a
// call for every few pages costs more than the pages.
constexpr std::size_t kReleaseEvery = 256 << 10;

void read_file_objects(const std::string& path, const File& file, std::vector<FileId>& chain,
                       const SymbolPrefixes& keep, const Take& take, std::string& error);

// The objects of an archive, each with the symbols its index names for it.
// A thin archive's are files of their own, by their paths from the archive's
// directory, each of one object; `chain` holds the thin archives it is read
// through. Each object is handed over once read, and the archive's pages
// before its end released.
void read_archive(const std::string& path, const File& file, bool thin, std::vector<FileId>& chain,
                  const SymbolPrefixes& keep, const Take& take, std::string& error) {
    const std::string_view bytes_of_file(file->bytes().data(), file->bytes().size());
    const std::vector<Member> members = archive_members(path, bytes_of_file, thin, error);
    if (!error.empty()) return;
    const auto index = read_index(path, bytes_of_file, members, error);
    if (!error.empty()) return;
    if (thin) {
        if (std::find(chain.begin(), chain.end(), file->id()) != chain.end()) {
            error = path + " is a thin archive that names itself, or one that names it";
            return;
        }
        if (chain.size() == kMostNesting) {
            error = path + ": thin archives nested deeper than " + std::to_string(kMostNesting);
            return;
        }
        chain.push_back(file->id());
    }
    // The index's names by member, each member's in the index's order:
    // member i's are named[first[i]] to named[first[i + 1]].
    std::vector<std::size_t> first(members.size() + 1);
    for (const auto& entry : index) ++first[entry.second + 1];
    std::partial_sum(first.begin(), first.end(), first.begin());
    std::vector<const std::string*> named(index.size());
    std::vector<std::size_t> next(first.begin(), first.end() - 1);
    for (const auto& [symbol, member] : index) named[next[member]++] = &symbol;
    std::vector<bool> object(members.size());
    std::size_t released = 0;  // the archive's bytes before this are released
    std::vector<GElf_Shdr> headers;
    ElfObject read;
    for (std::size_t i = 0; i < members.size() && error.empty(); ++i) {
        const Member& m = members[i];
        if (m.special()) continue;
        read = reusing(std::move(read));
        if (thin) {
            const std::string member_path =
                m.name[0] == '/' ? m.name : (std::filesystem::path(path).parent_path() / m.name).string();
            std::vector<ElfObject> held;
            if (const File member = MappedFile::open(member_path, false, error)) {
                read_file_objects(
                    member_path, member, chain, keep, [&](ElfObject&& o) { held.push_back(std::move(o)); }, error);
            }
            if (error.empty() && held.size() != 1) {
                error = member_path + " holds " + std::to_string(held.size()) + " objects, not one";
            }
            if (!error.empty()) {
                error = path + ": its member " + m.name + ": " + error;
                break;
            }
            // The file's own view; the index that names it is this archive's.
            read = {std::filesystem::path(member_path).filename().string(), std::move(held[0].view),
                    held[0].llvm_bitcode};
            read.lto_definitions = std::move(held[0].lto_definitions);
        } else {
            const std::string_view bytes = bytes_of_file.substr(m.header + kMemberHeader, m.size);
            if (llvm_bitcode(bytes)) {
                read.member = m.name;
                read.llvm_bitcode = true;
                read.lto_definitions = bitcode_definitions(bytes);
            } else if (starts_with(bytes, kElfMagic)) {
                read.member = m.name;
                read_object(file, bytes, Where(path, &m.name), keep, true, headers, read.view, error);
                read.lto_definitions = gcc_lto_definitions(read.view);
            } else {
                continue;  // no object: a linker skips it
            }
        }
        object[i] = true;
        read.indexed = !index.empty();
        for (std::size_t k = first[i]; k < first[i + 1]; ++k) read.index_names.push_back(*named[k]);
        take(std::move(read));
        if (const std::size_t end = m.header + kMemberHeader + m.size; !thin && end - released >= kReleaseEvery) {
            file->release(file->bytes().subspan(released, end - released));
            released = end;
        }
    }
    if (thin) chain.pop_back();
    for (const auto& [symbol, member] : index) {
        if (!error.empty()) return;
        if (!object[member]) {
            error = path + ": its index sends " + symbol + " to " + members[member].name + ", which is no object";
            return;
        }
    }
}

// The objects of one file: itself (ELF or LLVM bitcode), or an archive's.
void read_file_objects(const std::string& path, const File& file, std::vector<FileId>& chain,
                       const SymbolPrefixes& keep, const Take& take, std::string& error) {
    const std::string_view bytes(file->bytes().data(), file->bytes().size());
    if (starts_with(bytes, kElfMagic)) {
        ElfObject read{"", {}};
        std::vector<GElf_Shdr> headers;
        read_object(file, bytes, Where(path), keep, false, headers, read.view, error);
        read.lto_definitions = gcc_lto_definitions(read.view);
        take(std::move(read));
    } else if (llvm_bitcode(bytes)) {
        ElfObject read{"", {}, true};
        read.lto_definitions = bitcode_definitions(bytes);
        take(std::move(read));
    } else if (starts_with(bytes, kArchiveMagic) || starts_with(bytes, kThinMagic)) {
        read_archive(path, file, starts_with(bytes, kThinMagic), chain, keep, take, error);
    } else {
        error = path + " is neither an ELF object nor an archive";
    }
}

}  // namespace

void read_property_note(std::span<const unsigned char> note, ElfView& view) { read_properties(note, view); }

bool ElfView::linked() const { return file_type == ET_EXEC || file_type == ET_DYN; }

// The search goes by the stored index because the list has no section 0: the first entry is
// normally section 1. Index 0 therefore gives null.
const ElfSection* ElfView::section_at(std::size_t index) const {
    for (const ElfSection& s : sections) {
        if (s.index == index) return &s;
    }
    return nullptr;
}

// Section names need not be unique in an object. The first in section order is returned, so code
// that needs all of them must go through `sections`.
const ElfSection* ElfView::section_named(const std::string& name) const {
    for (const ElfSection& s : sections) {
        if (s.name == name) return &s;
    }
    return nullptr;
}

// The reserved indices have to be handled before the lookup, as they name no section. An index
// that finds none is given as a decimal number.
std::string ElfView::section_name(const ElfSymbol& symbol) const {
    switch (symbol.section_index) {
        case SHN_UNDEF: return "UND";
        case SHN_ABS: return "ABS";
        case SHN_COMMON: return "COM";
        default: break;
    }
    const ElfSection* s = section_at(symbol.section_index);
    return s != nullptr ? s->name : std::to_string(symbol.section_index);
}

// The table is compared as well as the index, because a linked file can have both SHT_SYMTAB and
// SHT_DYNSYM, and symbol 5 of one is not symbol 5 of the other.
const ElfSymbol* ElfView::symbol_of(const ElfRelocation& relocation) const {
    if (relocation.symbol_index == 0) return nullptr;
    for (const ElfSymbol& s : symbols) {
        if (s.table == relocation.symbol_table && s.index == relocation.symbol_index) return &s;
    }
    return nullptr;
}

void read_elf_objects(const std::string& path, const std::function<void(ElfObject&&)>& take, std::string& error,
                      const SymbolPrefixes& keep) {
    if (elf_version(EV_CURRENT) == EV_NONE) {
        error = "libelf: " + std::string(elf_errmsg(-1));
        return;
    }
    std::vector<FileId> chain;
    if (const File file = MappedFile::open(path, true, error)) read_file_objects(path, file, chain, keep, take, error);
}

void read_whole(ElfView& view, const std::string& where, std::string& error) {
    if (view.every_symbol || view.file == nullptr) return;
    ElfView whole;
    std::vector<GElf_Shdr> headers;
    read_object(view.file, {view.image.data(), view.image.size()}, Where(where), std::nullopt, true, headers, whole,
                error);
    view = std::move(whole);
}

std::vector<ElfSymbol> table_symbols(const ElfView& view, const std::string& table, const std::string& name,
                                     std::uint64_t begin, std::uint64_t end) {
    std::vector<ElfSymbol> found;
    if (view.every_symbol) {
        for (const ElfSymbol& s : view.symbols) {
            if (s.table == table && (s.name == name || (s.value >= begin && s.value < end))) found.push_back(s);
        }
        return found;
    }
    // Read when the view was: every table's names and sections as it found them.
    Elf* elf = elf_memory(const_cast<char*>(view.image.data()), view.image.size());
    std::size_t names = 0;
    if (elf == nullptr || elf_getshdrstrndx(elf, &names) != 0) {
        if (elf != nullptr) elf_end(elf);
        return found;
    }
    const std::string_view image(view.image.data(), view.image.size());
    for (Elf_Scn* scn = elf_nextscn(elf, nullptr); scn != nullptr; scn = elf_nextscn(elf, scn)) {
        GElf_Shdr header;
        const char* held = gelf_getshdr(scn, &header) != nullptr ? elf_strptr(elf, names, header.sh_name) : nullptr;
        if (held == nullptr || held != table || (header.sh_type != SHT_SYMTAB && header.sh_type != SHT_DYNSYM))
            continue;
        Elf_Data* data = elf_getdata(scn, nullptr);
        const StringTable strings(elf, header.sh_link, image);
        const SymbolEntries entries(elf, data);
        const std::size_t count = data != nullptr ? header.sh_size / gelf_fsize(elf, ELF_T_SYM, 1, EV_CURRENT) : 0;
        for (std::size_t i = 0; i < count; ++i) {
            GElf_Sym sym;
            const char* n = entries.get(i, sym) ? strings.at(sym.st_name) : nullptr;
            if (n == nullptr ||
                ((sym.st_value < begin || sym.st_value >= end) && (*n != name[0] || !strings.is(n, name)))) {
                continue;
            }
            found.push_back({table, i, n, static_cast<unsigned>(GELF_ST_TYPE(sym.st_info)),
                             static_cast<unsigned>(GELF_ST_BIND(sym.st_info)),
                             static_cast<unsigned>(GELF_ST_VISIBILITY(sym.st_other)), sym.st_shndx, sym.st_value,
                             sym.st_size});
        }
    }
    elf_end(elf);
    release_symbol_tables(view, &table);
    return found;
}

std::vector<ElfObject> read_elf_objects(const std::string& path, std::string& error) {
    std::vector<ElfObject> objects;
    read_elf_objects(path, [&](ElfObject&& o) { objects.push_back(std::move(o)); }, error);
    return objects;
}

ElfView read_elf(const std::string& path, std::string& error, const SymbolPrefixes& keep) {
    std::vector<ElfObject> objects;
    read_elf_objects(path, [&](ElfObject&& o) { objects.push_back(std::move(o)); }, error, keep);
    if (error.empty() && objects.size() != 1) {
        error = path + " holds " + std::to_string(objects.size()) + " objects, not one";
    }
    return objects.empty() ? ElfView{} : std::move(objects.front().view);
}

}  // namespace syscall_ret::verify
