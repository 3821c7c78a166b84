// SPDX-License-Identifier: MIT
#include "verify/elf/elf_view.h"

#include <elf.h>
#include <fcntl.h>
#include <gelf.h>
#include <libelf.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace syscall_ret::verify {

namespace {

// The symbols of one symbol table, in table order.
std::vector<ElfSymbol> read_symbols(Elf* elf, Elf_Scn* scn, const GElf_Shdr& header, const std::string& table) {
    std::vector<ElfSymbol> out;
    Elf_Data* data = elf_getdata(scn, nullptr);
    if (data == nullptr || header.sh_entsize == 0) return out;
    const std::size_t count = header.sh_size / header.sh_entsize;
    for (std::size_t i = 0; i < count; ++i) {
        GElf_Sym sym;
        if (gelf_getsym(data, static_cast<int>(i), &sym) == nullptr) continue;
        const char* name = elf_strptr(elf, header.sh_link, sym.st_name);
        out.push_back({table, i, name != nullptr ? name : "", static_cast<unsigned>(GELF_ST_TYPE(sym.st_info)),
                       static_cast<unsigned>(GELF_ST_BIND(sym.st_info)),
                       static_cast<unsigned>(GELF_ST_VISIBILITY(sym.st_other)), sym.st_shndx, sym.st_value,
                       sym.st_size});
    }
    return out;
}

// The properties of a .note.gnu.property section, into `view`: every note
// must be a GNU one of type NT_GNU_PROPERTY_TYPE_0.
void read_properties(const std::vector<unsigned char>& note, ElfView& view) {
    std::size_t at = 0;
    while (at < note.size()) {
        std::uint32_t namesz, descsz, type;
        if (at + 12 > note.size()) break;
        std::memcpy(&namesz, &note[at], 4);
        std::memcpy(&descsz, &note[at + 4], 4);
        std::memcpy(&type, &note[at + 8], 4);
        const std::size_t name = at + 12;
        const std::size_t desc = name + ((std::size_t{namesz} + 3) & ~std::size_t{3});
        if (desc > note.size() || descsz > note.size() - desc) break;
        const std::string owner(note.begin() + static_cast<std::ptrdiff_t>(name),
                                note.begin() + static_cast<std::ptrdiff_t>(name + namesz));
        if (owner != std::string("GNU", 4) || type != NT_GNU_PROPERTY_TYPE_0) {
            view.other_notes.push_back("a note of type " + std::to_string(type) + " named \"" +
                                       owner.substr(0, owner.find('\0')) + "\"");
        } else {
            // Properties: type, size, data padded to 8 bytes on ELFCLASS64.
            for (std::size_t p = desc; p < desc + descsz;) {
                std::uint32_t ptype, psize;
                if (p + 8 > desc + descsz) {
                    view.other_notes.push_back("a truncated property");
                    break;
                }
                std::memcpy(&ptype, &note[p], 4);
                std::memcpy(&psize, &note[p + 4], 4);
                if (psize > desc + descsz - p - 8) {
                    view.other_notes.push_back("property " + std::to_string(ptype) + " beyond its note");
                    break;
                }
                const auto data = note.begin() + static_cast<std::ptrdiff_t>(p + 8);
                view.properties.push_back({ptype, {data, data + psize}});
                if (ptype == GNU_PROPERTY_X86_FEATURE_1_AND && psize >= 4) {
                    std::memcpy(&view.x86_features, &note[p + 8], 4);
                }
                p += 8 + ((std::size_t{psize} + 7) & ~std::size_t{7});
            }
        }
        at = desc + ((std::size_t{descsz} + 7) & ~std::size_t{7});
    }
    if (at < note.size())
        view.other_notes.push_back(std::to_string(note.size() - at) + " bytes that are no whole note");
}

// The addend an SHT_REL relocation keeps in the field it patches.
std::int64_t implicit_addend(const ElfView& view, std::size_t target, std::uint32_t type, std::uint64_t offset) {
    const ElfSection* s = view.section_at(target);
    const std::size_t bytes = type == R_X86_64_64 ? 8 : 4;
    if (s == nullptr || offset > s->bytes.size() || bytes > s->bytes.size() - offset) return 0;
    if (bytes == 8) {
        std::int64_t v;
        std::memcpy(&v, &s->bytes[offset], 8);
        return v;
    }
    std::int32_t v;
    std::memcpy(&v, &s->bytes[offset], 4);
    return type == R_X86_64_32 ? std::int64_t{static_cast<std::uint32_t>(v)} : std::int64_t{v};
}

void read_object(Elf* elf, ElfView& view, std::string& error) {
    std::size_t image_size = 0;
    const char* image = elf_rawfile(elf, &image_size);
    if (image != nullptr) view.image.assign(image, image + image_size);
    std::size_t names;
    if (elf_getshdrstrndx(elf, &names) != 0) {
        error = elf_errmsg(-1);
        return;
    }
    for (Elf_Scn* scn = elf_nextscn(elf, nullptr); scn != nullptr; scn = elf_nextscn(elf, scn)) {
        GElf_Shdr header;
        if (gelf_getshdr(scn, &header) == nullptr) continue;
        const char* name = elf_strptr(elf, names, header.sh_name);
        ElfSection section{elf_ndxscn(scn),     name != nullptr ? name : "",
                           header.sh_type,      header.sh_flags,
                           header.sh_size,      {},
                           header.sh_addralign, header.sh_link,
                           header.sh_info,      header.sh_addr,
                           header.sh_offset};
        if (header.sh_type != SHT_NOBITS) {
            for (Elf_Data* data = elf_getdata(scn, nullptr); data != nullptr; data = elf_getdata(scn, data)) {
                const auto* bytes = static_cast<const unsigned char*>(data->d_buf);
                if (bytes != nullptr) section.bytes.insert(section.bytes.end(), bytes, bytes + data->d_size);
            }
        }
        if (header.sh_type == SHT_SYMTAB || header.sh_type == SHT_DYNSYM) {
            const auto symbols = read_symbols(elf, scn, header, section.name);
            view.symbols.insert(view.symbols.end(), symbols.begin(), symbols.end());
        }
        if (section.name == ".note.gnu.property") read_properties(section.bytes, view);
        view.sections.push_back(std::move(section));
    }
    // Relocations, with the names of the symbols they refer to.
    GElf_Ehdr file_header;
    const bool relocatable = gelf_getehdr(elf, &file_header) != nullptr && file_header.e_type == ET_REL;
    if (gelf_getehdr(elf, &file_header) != nullptr) view.file_type = file_header.e_type;
    std::size_t segments = 0;
    if (elf_getphdrnum(elf, &segments) == 0) {
        for (std::size_t i = 0; i < segments; ++i) {
            GElf_Phdr p;
            if (gelf_getphdr(elf, static_cast<int>(i), &p) == nullptr) continue;
            view.segments.push_back({p.p_type, p.p_flags, p.p_offset, p.p_vaddr, p.p_filesz, p.p_memsz});
        }
    }
    for (Elf_Scn* scn = elf_nextscn(elf, nullptr); scn != nullptr; scn = elf_nextscn(elf, scn)) {
        GElf_Shdr header;
        if (gelf_getshdr(scn, &header) == nullptr || header.sh_entsize == 0) continue;
        if (header.sh_type != SHT_RELA && header.sh_type != SHT_REL) continue;
        Elf_Data* data = elf_getdata(scn, nullptr);
        GElf_Shdr symtab_header;
        Elf_Scn* symtab = elf_getscn(elf, header.sh_link);
        if (data == nullptr || symtab == nullptr || gelf_getshdr(symtab, &symtab_header) == nullptr) continue;
        Elf_Data* symbols = elf_getdata(symtab, nullptr);
        const char* section_name = elf_strptr(elf, names, header.sh_name);
        const char* symbol_table = elf_strptr(elf, names, symtab_header.sh_name);
        // In an object, sh_info always names the section the relocations
        // apply to (clang 13 leaves SHF_INFO_LINK unset); in a linked file
        // only a section with that flag has one.
        const std::size_t target = relocatable || (header.sh_flags & SHF_INFO_LINK) != 0 ? header.sh_info : 0;
        for (std::size_t i = 0; i < header.sh_size / header.sh_entsize; ++i) {
            GElf_Rela rela;
            if (header.sh_type == SHT_RELA) {
                if (gelf_getrela(data, static_cast<int>(i), &rela) == nullptr) continue;
            } else {
                GElf_Rel rel;
                if (gelf_getrel(data, static_cast<int>(i), &rel) == nullptr) continue;
                const auto type = static_cast<std::uint32_t>(GELF_R_TYPE(rel.r_info));
                rela = {rel.r_offset, rel.r_info, implicit_addend(view, target, type, rel.r_offset)};
            }
            std::string symbol;
            GElf_Sym sym;
            if (GELF_R_SYM(rela.r_info) != 0 && symbols != nullptr &&
                gelf_getsym(symbols, static_cast<int>(GELF_R_SYM(rela.r_info)), &sym) != nullptr) {
                const char* n = elf_strptr(elf, symtab_header.sh_link, sym.st_name);
                if (n != nullptr) symbol = n;
                // A relocation against a section names the section.
                if (symbol.empty() && GELF_ST_TYPE(sym.st_info) == STT_SECTION) {
                    GElf_Shdr s;
                    Elf_Scn* named = elf_getscn(elf, sym.st_shndx);
                    if (named != nullptr && gelf_getshdr(named, &s) != nullptr) {
                        const char* sn = elf_strptr(elf, names, s.sh_name);
                        if (sn != nullptr) symbol = sn;
                    }
                }
            }
            view.relocations.push_back({section_name != nullptr ? section_name : "", header.sh_type, target,
                                        static_cast<std::uint32_t>(GELF_R_TYPE(rela.r_info)), symbol,
                                        symbol_table != nullptr ? symbol_table : "", GELF_R_SYM(rela.r_info),
                                        rela.r_offset, rela.r_addend});
        }
    }
}

// The objects a thin archive names, as paths from the archive's directory:
// its members hold no contents of their own. Only the symbol table "/" and
// the long names "//" do.
std::vector<std::string> thin_members(const std::string& path, std::string& error) {
    std::ifstream in(path, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> members;
    std::string long_names;
    constexpr std::size_t kHeader = 60;
    for (std::size_t at = 8; at + kHeader <= text.size();) {
        const std::string name = text.substr(at, 16);
        const std::size_t size = std::strtoul(text.substr(at + 48, 10).c_str(), nullptr, 10);
        at += kHeader;
        const bool stored = name.rfind("/ ", 0) == 0 || name.rfind("// ", 0) == 0;
        if (name.rfind("// ", 0) == 0) long_names = text.substr(at, size);
        if (stored) {
            at += size + size % 2;
            continue;
        }
        std::string member;
        if (name[0] == '/') {
            const std::size_t offset = std::strtoul(name.c_str() + 1, nullptr, 10);
            member =
                offset < long_names.size() ? long_names.substr(offset, long_names.find("/\n", offset) - offset) : "";
        } else {
            member = name.substr(0, name.find('/'));
        }
        if (member.empty()) {
            error = path + ": a thin archive member without a name";
            return members;
        }
        members.push_back(member[0] == '/' ? member : (std::filesystem::path(path).parent_path() / member).string());
    }
    return members;
}

// LLVM bitcode, bare or in its wrapper.
bool llvm_bitcode(const char* bytes, std::size_t size) {
    static constexpr unsigned char kBare[] = {'B', 'C', 0xc0, 0xde};
    static constexpr unsigned char kWrapper[] = {0xde, 0xc0, 0x17, 0x0b};
    return bytes != nullptr && size >= 4 && (std::memcmp(bytes, kBare, 4) == 0 || std::memcmp(bytes, kWrapper, 4) == 0);
}

// An archive member's first bytes, after its 60-byte header.
bool llvm_bitcode_member(int fd, Elf* member) {
    char bytes[4];
    const off_t at = static_cast<off_t>(elf_getaroff(member));
    return at >= 0 && pread(fd, bytes, sizeof bytes, at + 60) == sizeof bytes && llvm_bitcode(bytes, sizeof bytes);
}

}  // namespace

const ElfSection* ElfView::section_at(std::size_t index) const {
    for (const ElfSection& s : sections) {
        if (s.index == index) return &s;
    }
    return nullptr;
}

const ElfSection* ElfView::section_named(const std::string& name) const {
    for (const ElfSection& s : sections) {
        if (s.name == name) return &s;
    }
    return nullptr;
}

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

const ElfSymbol* ElfView::symbol_of(const ElfRelocation& relocation) const {
    if (relocation.symbol_index == 0) return nullptr;
    for (const ElfSymbol& s : symbols) {
        if (s.table == relocation.symbol_table && s.index == relocation.symbol_index) return &s;
    }
    return nullptr;
}

std::vector<ElfObject> read_elf_objects(const std::string& path, std::string& error) {
    std::vector<ElfObject> objects;
    if (elf_version(EV_CURRENT) == EV_NONE) {
        error = "libelf: " + std::string(elf_errmsg(-1));
        return objects;
    }
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        error = "cannot open " + path;
        return objects;
    }
    char magic[8] = {};
    const bool thin = pread(fd, magic, sizeof magic, 0) == sizeof magic && std::memcmp(magic, "!<thin>\n", 8) == 0;
    Elf* file = thin ? nullptr : elf_begin(fd, ELF_C_READ, nullptr);
    if (thin) {
        for (const std::string& member : thin_members(path, error)) {
            std::vector<ElfObject> read = read_elf_objects(member, error);
            if (!error.empty()) break;
            if (read.size() != 1) {
                error = member + " holds " + std::to_string(read.size()) + " objects, not one";
                break;
            }
            read.front().member = std::filesystem::path(member).filename().string();
            objects.push_back(std::move(read.front()));
        }
    } else if (file == nullptr) {
        error = path + ": " + elf_errmsg(-1);
    } else if (elf_kind(file) == ELF_K_ELF) {
        objects.push_back({"", {}});
        read_object(file, objects.back().view, error);
    } else if (llvm_bitcode(magic, sizeof magic)) {
        objects.push_back({"", {}});
        objects.back().llvm_bitcode = true;
    } else if (elf_kind(file) == ELF_K_AR) {
        // The symbol index, by the offset of the member each name is in.
        std::size_t index_size = 0;
        const Elf_Arsym* index = elf_getarsym(file, &index_size);
        Elf_Cmd next = ELF_C_READ;
        for (Elf* member; (member = elf_begin(fd, next, file)) != nullptr;) {
            const bool bitcode = elf_kind(member) != ELF_K_ELF && llvm_bitcode_member(fd, member);
            if ((elf_kind(member) == ELF_K_ELF || bitcode) && error.empty()) {
                const Elf_Arhdr* header = elf_getarhdr(member);
                objects.push_back({header != nullptr && header->ar_name != nullptr ? header->ar_name : "", {}});
                ElfObject& object = objects.back();
                object.llvm_bitcode = bitcode;
                object.indexed = index != nullptr && index_size > 1;
                const off_t offset = elf_getaroff(member);
                for (std::size_t i = 0; object.indexed && i + 1 < index_size; ++i) {
                    if (index[i].as_name != nullptr && static_cast<off_t>(index[i].as_off) == offset) {
                        object.index_names.push_back(index[i].as_name);
                    }
                }
                if (!bitcode) read_object(member, object.view, error);
            }
            next = elf_next(member);
            elf_end(member);
        }
    } else {
        error = path + " is neither an ELF object nor an archive";
    }
    if (file != nullptr) elf_end(file);
    close(fd);
    for (const ElfObject& o : objects) {
        if (error.empty() && !o.llvm_bitcode && o.view.sections.empty())
            error = "no sections read from " + path + " " + o.member;
    }
    return objects;
}

ElfView read_elf(const std::string& path, std::string& error) {
    std::vector<ElfObject> objects = read_elf_objects(path, error);
    if (error.empty() && objects.size() != 1) {
        error = path + " holds " + std::to_string(objects.size()) + " objects, not one";
    }
    return objects.empty() ? ElfView{} : std::move(objects.front().view);
}

}  // namespace syscall_ret::verify
