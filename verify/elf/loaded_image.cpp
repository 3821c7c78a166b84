// SPDX-License-Identifier: MIT
#include "verify/elf/loaded_image.h"

#include <elf.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "verify/elf/elf_names.h"
#include "verify/elf/elf_view.h"
#include "verify/report/hex.h"

namespace syscall_ret::verify {

namespace {

// Rebuilds, from an ELF file's bytes, the memory a loader would set up for it, and answers
// questions about addresses there. load_image checks the headers, turns PT_LOAD segments into
// pieces in header order, then reads property notes and the dynamic section through file_bytes,
// which needs those pieces in place. Later pieces lie over earlier ones, so bytes and mapping walk
// them backwards. Relocation tables are kept as views into the file and decoded when
// for_each_relocation runs. The image holds a span of the caller's bytes, which must outlive it.
std::uint64_t page_down(std::uint64_t a) { return a & ~(kLoadPage - 1); }
// None past the top of the address space.
std::optional<std::uint64_t> page_up(std::uint64_t a) {
    // Tested before the sum, which would otherwise wrap round to a page near 0.
    if (a > ~std::uint64_t{0} - (kLoadPage - 1)) return std::nullopt;
    return page_down(a + kLoadPage - 1);
}

// Copies the value out, as `at` need not be aligned for T. No bounds are checked: the caller makes
// sure that sizeof(T) bytes follow `at`.
template <typename T>
T read_at(std::span<const unsigned char> bytes, std::size_t at) {
    T v;
    std::memcpy(&v, bytes.data() + at, sizeof v);
    return v;
}

}  // namespace

// The memory as loaded, zero fill included; none if any byte of the range is in no piece, or if
// `size` is 0, whose empty range stays open.
std::optional<std::vector<unsigned char>> LoadedImage::bytes(std::uint64_t address, std::uint64_t size) const {
    if (size > ~std::uint64_t{0} - address) return std::nullopt;
    std::vector<unsigned char> out(size);
    // What no piece has given yet; a later piece gives before an earlier.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> open{{address, address + size}};
    for (auto p = pieces.rbegin(); p != pieces.rend() && !open.empty(); ++p) {
        std::vector<std::pair<std::uint64_t, std::uint64_t>> still;
        for (const auto& [b, e] : open) {
            const std::uint64_t from = std::max(b, p->begin), to = std::min(e, p->end);
            if (from >= to) {
                still.emplace_back(b, e);
                continue;
            }
            for (std::uint64_t a = from; a < to; ++a) {
                const std::uint64_t at = p->offset + (a - p->begin);
                // A file piece runs to the end of its page, which may lie past the end of the
                // file: those bytes read as 0.
                out[a - address] = p->from_file && at < file_.size() ? file_[at] : 0;
            }
            // What sticks out on either side is left for earlier pieces: with [0x1000, 0x3000)
            // open, a piece at [0x2000, 0x2800) leaves [0x1000, 0x2000) and [0x2800, 0x3000).
            if (b < from) still.emplace_back(b, from);
            if (to < e) still.emplace_back(to, e);
        }
        open = std::move(still);
    }
    if (!open.empty()) return std::nullopt;
    return out;
}

const LoadPiece* LoadedImage::mapping(std::uint64_t address) const {
    for (auto p = pieces.rbegin(); p != pieces.rend(); ++p) {
        // The zero fill inside a file page has `maps` false: it changes bytes of a page that
        // another piece maps, so that piece is the answer.
        if (p->maps && address >= p->begin && address < p->end) return &*p;
    }
    return nullptr;
}

// PF_* bits; 0 where nothing is mapped, but also for a piece whose own flags are 0. Within RELRO
// the segment's flags give way to read-only.
std::uint32_t LoadedImage::protection(std::uint64_t address) const {
    const LoadPiece* piece = mapping(address);
    if (piece == nullptr) return 0;
    return relro(address) ? PF_R : piece->flags;
}

// A view into the file, not a copy. Stricter than bytes(): a range that touches zero fill, or runs
// past the end of the file, gives none.
std::optional<std::span<const unsigned char>> LoadedImage::file_bytes(std::uint64_t address, std::uint64_t size) const {
    if (size > ~std::uint64_t{0} - address) return std::nullopt;
    // Every piece that reaches into the range maps the same file bytes to
    // the same addresses (as the pages a segment shares with the next
    // do), and together they cover it: in whatever order, those bytes.
    std::optional<std::uint64_t> at;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> covered;
    for (const LoadPiece& p : pieces) {
        if (address + size <= p.begin || address >= p.end) continue;
        if (!p.from_file) return std::nullopt;
        // A piece at 0x2000 from +0x1000 puts address 0x2010 at +0x1010. When the range starts
        // below the piece this counts backwards, and may wrap; the comparison still holds, and the
        // size test at the end refuses an offset outside the file.
        const std::uint64_t offset = p.offset - p.begin + address;  // of `address`, as this piece maps it
        if (at && *at != offset) return std::nullopt;
        at = offset;
        covered.emplace_back(std::max(p.begin, address), std::min(p.end, address + size));
    }
    // Pieces come in header order, not by address; sorted, a gap shows as a begin past what has
    // been reached.
    std::sort(covered.begin(), covered.end());
    std::uint64_t reached = address;
    for (const auto& [begin, end] : covered) {
        if (begin > reached) return std::nullopt;
        reached = std::max(reached, end);
    }
    if (!at || reached < address + size || *at > file_.size() || size > file_.size() - *at) return std::nullopt;
    return file_.subspan(*at, size);
}

// Walks the tables in the order load_image added them; `each` returning false ends the whole walk,
// not just the current table.
void LoadedImage::for_each_relocation(const std::function<bool(const LoadedRelocation&)>& each) const {
    for (const Table& t : tables_) {
        std::uint64_t where = 0;
        for (std::size_t at = 0; at + t.entry <= t.bytes.size(); at += t.entry) {
            // Entries of 8 bytes are DT_RELR words; Rel and Rela entries are 16 and 24 bytes.
            if (t.entry == 8) {
                const auto word = read_at<std::uint64_t>(t.bytes, at);
                if ((word & 1) == 0) {
                    if (!each({t.name, t.address + at, word, 8, R_X86_64_RELATIVE})) return;
                    where = word + 8;
                    continue;
                }
                // An odd word is a bitmap over the 63 words from `where`. After the address
                // 0x3000, `where` is 0x3008; the word 0x5 has bit 2 set, so it relocates 0x3008 +
                // 8 = 0x3010, and the next bitmap starts at 0x3200.
                for (unsigned bit = 1; bit < 64; ++bit) {
                    if (((word >> bit) & 1) != 0 &&
                        !each({t.name, t.address + at, where + (bit - 1) * 8, 8, R_X86_64_RELATIVE})) {
                        return;
                    }
                }
                where += 63 * 8;
                continue;
            }
            // Rel and Rela both begin with offset and info, so one read serves both; the addend is
            // not passed on.
            const auto offset = read_at<std::uint64_t>(t.bytes, at);
            const auto info = read_at<std::uint64_t>(t.bytes, at + 8);
            const auto type = static_cast<std::uint32_t>(ELF64_R_TYPE(info));
            // A type of no known width as many bytes as the widest writes.
            std::uint64_t width = relocation_width(type).value_or(kWidestRelocation);
            if (type == R_X86_64_COPY) {
                // As many bytes as the symbol it copies.
                const std::uint64_t symbol = ELF64_R_SYM(info);
                // The bound on `symbol` keeps the address of its table entry from wrapping.
                const auto entry = symbols_ && symbol < (~std::uint64_t{0} - *symbols_) / sizeof(Elf64_Sym)
                                       ? file_bytes(*symbols_ + symbol * sizeof(Elf64_Sym), sizeof(Elf64_Sym))
                                       : std::nullopt;
                // Never 0: a symbol of size 0, or one that cannot be read, counts as one byte.
                width = entry ? std::max<std::uint64_t>(read_at<Elf64_Sym>(*entry, 0).st_size, 1) : 1;
            }
            if (!each({t.name, t.address + at, offset, width, type})) return;
        }
    }
}

// On failure returns none with `error` set; on success `error` is left as it was.
std::optional<LoadedImage> load_image(std::span<const unsigned char> file, std::string& error) {
    LoadedImage image;
    image.file_ = file;
    Elf64_Ehdr h;
    if (file.size() < sizeof h || file[EI_CLASS] != ELFCLASS64) {
        error = "no 64-bit ELF file header";
        return std::nullopt;
    }
    std::memcpy(&h, file.data(), sizeof h);
    if (h.e_phnum == 0) {
        error = "no program headers: nothing for the loader to load";
        return std::nullopt;
    }
    if (h.e_phnum > kMostProgramHeaders) {
        error = std::to_string(h.e_phnum) + " program headers, more than the " + std::to_string(kMostProgramHeaders) +
                " read";
        return std::nullopt;
    }
    // Divides rather than multiplies, so no product can overflow: a 0x400-byte file with headers
    // at +0x40 has room for 960 / 56 = 17. The offset is tested first, or the subtraction would
    // wrap.
    if (h.e_phentsize != sizeof(Elf64_Phdr) || h.e_phoff > file.size() ||
        (file.size() - h.e_phoff) / sizeof(Elf64_Phdr) < h.e_phnum) {
        error = std::to_string(h.e_phnum) + " program headers of " + std::to_string(h.e_phentsize) + " bytes at +" +
                hex(h.e_phoff) + ", not 56-byte headers inside the file";
        return std::nullopt;
    }
    std::optional<Elf64_Phdr> dynamic;
    std::vector<Elf64_Phdr> notes, properties;
    for (std::size_t i = 0; i < h.e_phnum; ++i) {
        const auto p = read_at<Elf64_Phdr>(file, h.e_phoff + i * sizeof(Elf64_Phdr));
        const std::string which = "program header " + std::to_string(i);
        if (p.p_type == PT_DYNAMIC) dynamic = p;
        if (p.p_type == PT_NOTE) notes.push_back(p);
        if (p.p_type == PT_GNU_PROPERTY) properties.push_back(p);
        if (p.p_type == PT_GNU_RELRO) {
            const std::optional<std::uint64_t> end =
                p.p_memsz <= ~std::uint64_t{0} - p.p_vaddr ? std::optional(p.p_vaddr + p.p_memsz) : std::nullopt;
            if (!end) {
                error = which + " (PT_GNU_RELRO) runs past the top of the address space";
                return std::nullopt;
            }
            // Both ends round down, so a last page RELRO covers in part keeps its segment's flags:
            // with 0x1000-byte pages, an end of 0x4100 protects up to 0x4000.
            image.relro_begin = page_down(p.p_vaddr);
            image.relro_end = page_down(*end);
        }
        if (p.p_type != PT_LOAD) continue;
        if ((p.p_vaddr - p.p_offset) % kLoadPage != 0) {
            error = which + " (PT_LOAD) loads +" + hex(p.p_offset) + " at " + hex(p.p_vaddr) +
                    ", another place in the page: the loader refuses it";
            return std::nullopt;
        }
        if (p.p_filesz > p.p_memsz || p.p_offset > file.size() || p.p_filesz > file.size() - p.p_offset) {
            error = which + " (PT_LOAD) holds " + std::to_string(p.p_filesz) + " bytes of the file at +" +
                    hex(p.p_offset) + " in " + std::to_string(p.p_memsz) +
                    ": more than it loads, or past the end of the file";
            return std::nullopt;
        }
        // p_filesz is at most p_memsz by now, so this one test keeps both sums from wrapping.
        const std::optional<std::uint64_t> file_end =
            p.p_memsz <= ~std::uint64_t{0} - p.p_vaddr ? page_up(p.p_vaddr + p.p_filesz) : std::nullopt;
        const std::optional<std::uint64_t> zero_end = file_end ? page_up(p.p_vaddr + p.p_memsz) : std::nullopt;
        if (!zero_end) {
            error = which + " (PT_LOAD) runs past the top of the address space";
            return std::nullopt;
        }
        // The file's pages, whole; then zeros from the end of its bytes to
        // the end of that page (or of the segment), then zero pages.
        if (p.p_filesz != 0) {
            // With 0x1000-byte pages, 0x200 file bytes from +0x2e10 at 0x3e10, 0x1300 in memory,
            // give [0x3000, 0x5000) from +0x2000, zeros over [0x4010, 0x5000), and a zero page
            // [0x5000, 0x6000).
            image.pieces.push_back({page_down(p.p_vaddr), *file_end, true, page_down(p.p_offset), p.p_flags, true, i});
        }
        const std::uint64_t zero = p.p_vaddr + p.p_filesz, end = p.p_vaddr + p.p_memsz;
        if (end > zero) {
            const std::uint64_t fill = std::min(*page_up(zero), end);
            // Pushed after the file piece, so that its zeros win over the file bytes that share
            // the page.
            if (fill > zero) image.pieces.push_back({zero, fill, false, 0, p.p_flags, false, i});
            if (*zero_end > *page_up(zero))
                image.pieces.push_back({*page_up(zero), *zero_end, false, 0, p.p_flags, true, i});
        }
    }
    // PT_NOTE segments are looked at only when there is no PT_GNU_PROPERTY. One not loaded whole
    // from the file is passed over without an error.
    for (const Elf64_Phdr& p : properties.empty() ? notes : properties) {
        const auto note = image.file_bytes(p.p_vaddr, p.p_filesz);
        if (!note) continue;
        ElfView view;
        read_property_note({note->begin(), note->end()}, view);
        image.x86_features |= view.x86_features;
    }
    if (!dynamic) return image;
    image.dynamic = true;
    const auto entries = image.file_bytes(dynamic->p_vaddr, dynamic->p_filesz);
    if (!entries) {
        error = "the dynamic section at " + hex(dynamic->p_vaddr) + " (PT_DYNAMIC) is not loaded from the file whole";
        return std::nullopt;
    }
    std::uint64_t value[DT_NUM] = {};
    bool present[DT_NUM] = {};
    std::optional<std::uint64_t> relr, relr_size;
    for (std::size_t at = 0; at + sizeof(Elf64_Dyn) <= entries->size(); at += sizeof(Elf64_Dyn)) {
        const auto d = read_at<Elf64_Dyn>(*entries, at);
        if (d.d_tag == DT_NULL) break;
        // Noted before the range test, so they are found whatever DT_NUM is. Of a tag given twice,
        // the last value counts.
        if (d.d_tag == DT_RELR) relr = d.d_un.d_val;
        if (d.d_tag == DT_RELRSZ) relr_size = d.d_un.d_val;
        if (d.d_tag < 0 || d.d_tag >= DT_NUM) continue;
        value[d.d_tag] = d.d_un.d_val;
        present[d.d_tag] = true;
    }
    // DT_TEXTREL counts by being there, whatever its value; the flag in DT_FLAGS says the same.
    image.text_relocations = present[DT_TEXTREL] || (value[DT_FLAGS] & DF_TEXTREL) != 0;
    if (present[DT_SYMTAB]) image.symbols_ = value[DT_SYMTAB];
    // Adds a table that for_each_relocation can step through in whole entries, or sets `error` and
    // returns false, which fails the load.
    const auto table = [&](const char* name, std::uint64_t address, std::uint64_t size, std::uint64_t entry) {
        const auto bytes = image.file_bytes(address, size);
        if (!bytes || size % entry != 0) {
            error = std::string(name) + "'s table at " + hex(address) + ", " + std::to_string(size) +
                    " bytes, is not whole entries of " + std::to_string(entry) + " loaded from the file";
            return false;
        }
        image.tables_.push_back({name, address, *bytes, entry});
        return true;
    };
    if (present[DT_RELA] && !table("DT_RELA", value[DT_RELA], value[DT_RELASZ], sizeof(Elf64_Rela)))
        return std::nullopt;
    if (present[DT_REL] && !table("DT_REL", value[DT_REL], value[DT_RELSZ], sizeof(Elf64_Rel))) return std::nullopt;
    if (relr && !table("DT_RELR", *relr, relr_size.value_or(0), 8)) return std::nullopt;
    // DT_PLTREL tells which kind of entry this table holds; anything but DT_REL, its absence
    // included, is read as Rela.
    if (present[DT_JMPREL] && !table("DT_JMPREL", value[DT_JMPREL], value[DT_PLTRELSZ],
                                     value[DT_PLTREL] == DT_REL ? sizeof(Elf64_Rel) : sizeof(Elf64_Rela))) {
        return std::nullopt;
    }
    return image;
}

}  // namespace syscall_ret::verify
