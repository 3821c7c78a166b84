// SPDX-License-Identifier: MIT
#include "verify/rules/retpoline_thunk.h"

#include <elf.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

namespace syscall_ret::verify {

namespace {

// The thunk's bytes exactly: the link keeps one copy of the group for every
// object that calls it.
constexpr unsigned char kRetpolineThunkCode[] = {
    0xe8, 0x0b, 0x00, 0x00, 0x00,  // call 1f
    0xf3, 0x90,                    // 2: pause
    0x0f, 0xae, 0xe8,              // lfence
    0xeb, 0xf9,                    // jmp 2b
    0x0f, 0x1f, 0x40, 0x00,        // nopl 0(%rax)
    0x4c, 0x89, 0x1c, 0x24,        // 1: mov %r11, (%rsp)
    0xc3,                          // ret
};

}  // namespace

// Thunk 0 must be refused first: an undefined symbol carries section index 0 too, so without that
// test each relocation against an external function would match. Comparing the name as well
// catches a reference whose symbol isn't resolved to this section.
bool refers_to_thunk(const ElfView& elf, const ElfRelocation& r, std::size_t thunk) {
    const ElfSymbol* symbol = elf.symbol_of(r);
    return thunk != 0 && ((symbol != nullptr && symbol->section_index == thunk) || r.symbol == kRetpolineThunk);
}

std::size_t unused_retpoline_thunk(const ElfView& elf) {
    const ElfSection* text = elf.section_named(std::string(".text.") + kRetpolineThunk);
    // The flags are compared whole, so one extra flag disqualifies the section as surely as a
    // missing one. The four-iterator std::equal also compares lengths: a longer or cut-off body
    // fails.
    if (text == nullptr || text->type != SHT_PROGBITS || text->flags != (SHF_ALLOC | SHF_EXECINSTR | SHF_GROUP) ||
        !std::equal(text->bytes.begin(), text->bytes.end(), std::begin(kRetpolineThunkCode),
                    std::end(kRetpolineThunkCode))) {
        return 0;
    }
    int symbols = 0;
    for (const ElfSymbol& s : elf.symbols) {
        // A section symbol only stands for the section itself, so it doesn't count as a definition
        // in it.
        if (s.section_index != text->index || s.type == STT_SECTION) continue;
        // The symbol must span the whole section: offset 0 and a size of 21, the length of the
        // byte array.
        const bool thunk = s.name == kRetpolineThunk && s.type == STT_FUNC && s.bind == STB_WEAK &&
                           s.visibility == STV_HIDDEN && s.value == 0 && s.size == sizeof kRetpolineThunkCode;
        if (!thunk) return 0;
        ++symbols;
    }
    if (symbols != 1) return 0;
    int unwind_entries = 0;
    for (const ElfRelocation& r : elf.relocations) {
        // A relocation in here would have the linker change bytes that were just compared, so the
        // match above would prove nothing.
        if (r.target_section == text->index) return 0;
        if (!refers_to_thunk(elf, r, text->index)) continue;
        const ElfSection* from = elf.section_at(r.target_section);
        if (from == nullptr) return 0;
        if ((from->flags & SHF_ALLOC) == 0) continue;  // what describes it, never run
        // A call from loaded code fails the name test and makes the thunk count as used. The
        // counter comes last, so only a reference that passes the other tests increments it, and
        // the second one is refused.
        if (from->name != ".eh_frame" || r.type != R_X86_64_PC32 || r.addend != 0 || ++unwind_entries > 1) return 0;
    }
    int groups = 0;
    for (const ElfSection& g : elf.sections) {
        if (g.type != SHT_GROUP) continue;
        std::vector<std::uint32_t> members;
        // A group section is a flag word followed by 32-bit section indices: 12 bytes hold the
        // members at offsets 4 and 8. An incomplete last word is left out, and memcpy avoids an
        // unaligned read.
        for (std::size_t at = 4; at + 4 <= g.bytes.size(); at += 4) {
            std::uint32_t member;
            std::memcpy(&member, &g.bytes[at], 4);
            members.push_back(member);
        }
        if (std::find(members.begin(), members.end(), text->index) == members.end()) continue;
        std::uint32_t flag = 0;
        if (g.bytes.size() >= 4) std::memcpy(&flag, g.bytes.data(), 4);
        const ElfSymbol* signature = nullptr;
        for (const ElfSymbol& s : elf.symbols) {
            // Symbol indices count from zero in each table, so the index in g.info means nothing
            // without the table's name.
            if (s.table == ".symtab" && s.index == g.info) signature = &s;
        }
        if (flag != GRP_COMDAT || members.size() != 1 || signature == nullptr || signature->name != kRetpolineThunk) {
            return 0;
        }
        ++groups;
    }
    // No group, or more than one naming the section, gives 0, which is free to mean "none" because
    // ELF reserves section index 0.
    return groups == 1 ? text->index : 0;
}

}  // namespace syscall_ret::verify
