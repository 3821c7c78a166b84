// SPDX-License-Identifier: MIT
#include "verify/rules/unwind_search_table.h"

#include <dwarf.h>
#include <elf.h>

#include <algorithm>
#include <cstring>

#include "verify/report/hex.h"
#include "verify/x86/abi.h"

namespace syscall_ret::verify {

namespace {

// The encodings the table is read with: a 4-byte count, entries of two
// 4-byte offsets from the header, and the eh_frame pointer pc-relative.
constexpr unsigned char kCount = DW_EH_PE_udata4;
constexpr unsigned char kTableEntries = DW_EH_PE_datarel | DW_EH_PE_sdata4;
constexpr unsigned char kEhFramePointer = DW_EH_PE_pcrel | DW_EH_PE_sdata4;
constexpr std::size_t kEntries = 12;  // version, 3 encodings, eh_frame pointer, count
// The most records of the registered frames read: far more than any
// program's .eh_frame holds.
constexpr std::size_t kMostRecords = 1 << 20;

}  // namespace

SearchTableCheck::SearchTableCheck(const ElfView& module, const ElfView& symbols, std::uint64_t base)
    : module_(module), base_(base) {
    const ElfSegment* header = nullptr;
    for (const ElfSegment& s : module.segments) {
        if (s.type == PT_GNU_EH_FRAME) header = &s;
    }
    // A static executable's start files register its .eh_frame with the
    // unwinder instead: GCC links none with a search table.
    const bool dynamic = std::any_of(module.segments.begin(), module.segments.end(),
                                     [](const ElfSegment& s) { return s.type == PT_DYNAMIC; });
    if (header == nullptr && !dynamic) {
        register_frames(symbols);
        return;
    }
    if (header == nullptr) {
        add("no PT_GNU_EH_FRAME segment: the unwinder finds no FDE of the module (linked with --no-eh-frame-hdr?)");
        return;
    }
    table_ = header->address;
    unsigned char head[kEntries];
    if (!read(table_, head, sizeof head)) {
        add("PT_GNU_EH_FRAME at " + hex(table_) + " holds no table header the file has the bytes of");
        return;
    }
    if (head[0] != 1 || head[1] != kEhFramePointer || head[2] != kCount || head[3] != kTableEntries) {
        add("the search table at " + hex(table_) + " is of version " + std::to_string(head[0]) + " with encodings " +
            hex(head[1]) + ", " + hex(head[2]) + ", " + hex(head[3]) + ", not version 1 with " + hex(kEhFramePointer) +
            ", " + hex(kCount) + ", " + hex(kTableEntries));
        return;
    }
    std::memcpy(&count_, head + 8, 4);
    usable_ = true;
}

bool SearchTableCheck::read(std::uint64_t address, void* to, std::size_t bytes) const {
    for (const ElfSegment& s : module_.segments) {
        if (s.type != PT_LOAD || address < s.address || address - s.address >= s.file_size) continue;
        const std::uint64_t at = s.offset + (address - s.address);
        if (bytes > s.file_size - (address - s.address) || at > module_.image.size() ||
            bytes > module_.image.size() - at) {
            return false;
        }
        std::memcpy(to, module_.image.data() + at, bytes);
        return true;
    }
    return false;
}

// The unwinder's search, as libgcc's runs it over the table: below the
// first entry's start nothing; at or past the last's, the last; else the
// entry whose start, and its next one's, bracket the address. The FDE it
// leads to covers the entry's start and the FDE's length, and its rules
// run from the entry's start.
bool SearchTableCheck::find(std::uint64_t address, Fde& fde, std::string& error) const {
    const auto start = [&](std::uint32_t index, std::int32_t(&e)[2]) {
        if (read(table_ + kEntries + std::uint64_t{index} * 8, e, sizeof e)) return true;
        error = "the search table's entry " + std::to_string(index) + " lies beyond the file";
        return false;
    };
    const auto begin = [&](const std::int32_t(&e)[2]) {
        return table_ + static_cast<std::uint64_t>(std::int64_t{e[0]});
    };
    std::int32_t entry[2] = {}, next[2] = {};
    if (count_ == 0 || !start(0, entry) || address < begin(entry)) {
        if (error.empty()) error = "the search table has no entry at or below " + hex(address);
        return false;
    }
    std::uint32_t chosen = count_ - 1;
    if (!start(chosen, entry)) return false;
    if (address < begin(entry)) {
        std::uint32_t low = 0, high = chosen;
        bool found = false;
        while (low < high) {
            chosen = low + (high - low) / 2;
            if (!start(chosen, entry) || !start(chosen + 1, next)) return false;
            if (address < begin(entry)) {
                high = chosen;
            } else if (address >= begin(next)) {
                low = chosen + 1;
            } else {
                found = true;
                break;
            }
        }
        if (!found) {
            error = "the search for " + hex(address) + " ends between entries out of order, where libgcc's aborts";
            return false;
        }
    }
    const std::uint64_t at = table_ + static_cast<std::uint64_t>(std::int64_t{entry[1]});
    std::int32_t fields[4];  // length, CIE pointer, pc begin (pc-relative), pc range
    if (!read(at, fields, sizeof fields) || fields[1] == 0) {
        error = "the search table leads " + hex(address) + " to " + hex(at) + ", which holds no FDE";
        return false;
    }
    // The pc range is read as the routine's CIE writes it: "zR",
    // pc-relative 4-byte pointers.
    const std::uint64_t cie = at + 4 - static_cast<std::uint64_t>(std::int64_t{fields[1]});
    if (!plain_cie(cie)) {
        error = "the FDE at " + hex(at) + " for " + hex(address) + " has a CIE at " + hex(cie) +
                " that is not \"zR\" with pc-relative 4-byte pointers";
        return false;
    }
    const std::uint64_t own = at + 8 + static_cast<std::uint64_t>(std::int64_t{fields[2]});
    fde.begin = begin(entry);
    fde.end = fde.begin + static_cast<std::uint32_t>(fields[3]);
    if (address >= fde.end) {
        error = "the search table leads " + hex(address) + " to the FDE at " + hex(at) + ", which covers " +
                hex(fde.begin) + " to " + hex(fde.end);
        return false;
    }
    if (own != fde.begin) {
        error = "the search table's entry for " + hex(address) + " starts the FDE at " + hex(at) + " at " +
                hex(fde.begin) + ", where its own rules start at " + hex(own) +
                ": the unwinder runs them from the entry's address";
        return false;
    }
    return true;
}

// What the start files register (crtbeginT.o's frame_dummy): the records
// from __EH_FRAME_BEGIN__, which the unwinder walks to the first zero
// length (crtend.o's __FRAME_END__); records before it are never seen.
// A program without start files that register frames, and without an
// unwinder of its own (_Unwind_Find_FDE), has nothing that searches them: its
// .eh_frame is read as a debugger reads it, as the unwind tables' check does.
void SearchTableCheck::register_frames(const ElfView& symbols) {
    bool named = false, unwinder = false;
    for (const ElfSymbol& s : symbols.symbols) {
        if (s.table != ".symtab" || s.section_index == SHN_UNDEF) continue;
        if (s.name == kFramesBegin) {
            frames_begin_ = s.value;
            named = true;
        }
        unwinder = unwinder || s.name == kUnwinder;
    }
    if (!named) {
        if (unwinder) {
            add("a static program without PT_GNU_EH_FRAME whose start files register no frames (no "
                "__EH_FRAME_BEGIN__): its unwinder, _Unwind_Find_FDE, finds no FDE of it");
        }
        return;
    }
    registered_ = usable_ = true;
    std::uint64_t at = frames_begin_;
    for (std::size_t n = 0; n < kMostRecords; ++n) {
        std::uint32_t length;
        std::int32_t fields[3];  // CIE pointer, pc begin (pc-relative), pc range
        if (!read(at, &length, 4) || length == 0 || length == 0xffffffff) break;
        if (length >= 12 && read(at + 4, fields, sizeof fields) && fields[0] != 0 &&
            plain_cie(at + 4 - static_cast<std::uint64_t>(std::int64_t{fields[0]}))) {
            const std::uint64_t begin = at + 8 + static_cast<std::uint64_t>(std::int64_t{fields[1]});
            frames_.push_back({begin, begin + static_cast<std::uint32_t>(fields[2])});
        }
        at += 4 + std::uint64_t{length};
    }
}

bool SearchTableCheck::find_registered(std::uint64_t address, Fde& fde, std::string& error) const {
    std::size_t covering = 0;
    for (const Fde& f : frames_) {
        if (address < f.begin || address >= f.end) continue;
        fde = f;
        ++covering;
    }
    if (covering == 1) return true;
    error = covering == 0 ? "the frames the start files register from __EH_FRAME_BEGIN__ at " + hex(frames_begin_) +
                                " hold no FDE for " + hex(address)
                          : std::to_string(covering) + " of the frames the start files register cover " + hex(address);
    return false;
}

bool SearchTableCheck::plain_cie(std::uint64_t at) const {
    // length, id 0, version 1 or 3, "zR\0", code and data alignment and the
    // return column (each one LEB128 byte at most for x86-64's), the
    // augmentation's length 1, then the pointer encoding.
    unsigned char cie[16];
    if (!read(at, cie, sizeof cie)) return false;
    std::uint32_t id;
    std::memcpy(&id, cie + 4, 4);
    const bool header = id == 0 && (cie[8] == 1 || cie[8] == 3) && std::memcmp(cie + 9, "zR", 3) == 0;
    const bool short_fields = (cie[12] & 0x80) == 0 && (cie[13] & 0x80) == 0 && (cie[14] & 0x80) == 0;
    if (!header || !short_fields) return false;
    unsigned char tail[2];
    return read(at + 15, tail, sizeof tail) && tail[0] == 1 && tail[1] == x86::kFdePointerEncoding;
}

void SearchTableCheck::step(Path&, const x86::Instruction& insn) {
    if (!usable_) return;
    const std::uint64_t address = base_ + insn.address;
    for (const Fde& f : covered_) {
        if (address >= f.begin && address < f.end) return;
    }
    Fde fde;
    std::string error;
    if (registered_ ? find_registered(address, fde, error) : find(address, fde, error)) {
        covered_.push_back(fde);
    } else {
        // One place the unwinder is lost is enough to say so.
        add(error + " (" + insn.text + "): the unwinder finds no unwind rules there");
        usable_ = false;
    }
}

void SearchTableCheck::add(const std::string& what) {
    if (found_.insert(what).second) violations_.push_back({Rule::unwind_search_table, what});
}

}  // namespace syscall_ret::verify
