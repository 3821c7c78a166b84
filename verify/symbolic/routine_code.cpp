// SPDX-License-Identifier: MIT
#include "verify/symbolic/routine_code.h"

#include <elf.h>

#include "verify/report/hex.h"
#include "verify/report/work.h"

namespace syscall_ret::verify {

// Builds the code to be proved from ELF data, either an object's section found by name, with its
// relocations, or a linked module's section found by address, with its base, PLT ranges and
// accessor offset. Both builders write `error` only on failure and then return a partly filled
// result, so the caller passes it in empty and tests it first. Neither fills `extent`, so until a
// caller does, runs() accepts every offset inside the section.
bool RoutineCode::runs(std::uint64_t offset) const {
    if (offset >= bytes.size()) return false;
    for (const Range& r : extent) {
        if (offset >= r.begin && offset < r.end) return true;
    }
    return extent.empty();
}

RoutineCode routine_code(const ElfView& elf, const std::string& section, const std::string& symbol,
                         std::string& error) {
    ++work_done().code_finds;
    RoutineCode code;
    const ElfSection* text = nullptr;
    int sections = 0;
    for (const ElfSection& s : elf.sections) {
        if (s.name != section) continue;
        ++sections;
        text = &s;
    }
    // Also guards `text`, which is null when no section matched.
    if (sections != 1) {
        error = "no code to prove: " + std::to_string(sections) + " sections named " + section;
        return code;
    }
    code.bytes = text->bytes;

    int entries = 0;
    bool elsewhere = false;
    for (const ElfSymbol& s : elf.symbols) {
        if (s.table != ".symtab" || s.name != symbol) continue;
        ++entries;
        // In a relocatable object a symbol's value is already its offset in its section.
        code.entry = s.value;
        elsewhere = elsewhere || s.section_index != text->index;
    }
    if (entries != 1 || elsewhere) {
        error = "no code to prove: no single symbol " + symbol + " in " + section;
        return code;
    }
    for (const ElfRelocation& r : elf.relocations) {
        if (r.target_section != text->index) continue;
        const ElfSymbol* named = elf.symbol_of(r);
        // A relocation without a symbol counts as defined, so it does not look like a reference
        // out of the object.
        code.relocations.push_back({r.offset, r.type, r.addend, named != nullptr ? named->name : "",
                                    named != nullptr ? named->type : STT_NOTYPE,
                                    named == nullptr || named->section_index != SHN_UNDEF});
    }
    return code;
}

RoutineCode module_routine_code(const ElfView& module, const LoadedImage& loaded, std::uint64_t entry,
                                std::optional<std::uint64_t> accessor, std::string& error) {
    RoutineCode code;
    const ElfSection* text = nullptr;
    for (const ElfSection& s : module.sections) {
        if ((s.flags & SHF_EXECINSTR) == 0 || s.type != SHT_PROGBITS) continue;
        if (s.name.rfind(".plt", 0) == 0) code.stubs.push_back({s.name, s.address, s.address + s.size});
        // Comparing the difference avoids overflow in address plus size.
        if (entry >= s.address && entry - s.address < s.bytes.size()) text = &s;
    }
    if (text == nullptr) {
        error = "no code to prove: no section of code holds " + hex(entry);
        return code;
    }
    if (const auto in_file = loaded.file_bytes(text->address, text->bytes.size())) {
        code.bytes = *in_file;
    } else if (std::optional<std::vector<unsigned char>> bytes = loaded.bytes(text->address, text->bytes.size())) {
        // Moved in before `bytes` refers to it; moving the result keeps the buffer, while a copy's
        // `bytes` would still refer to the original's.
        code.loaded = std::move(*bytes);
        code.bytes = code.loaded;
    } else {
        code.bytes = text->bytes;
    }
    code.base = text->address;
    // A section at 0x1000 entered at 0x1040 gives 0x40.
    code.entry = entry - text->address;
    // The accessor may lie in another section (a link with --unique puts the
    // routine's in one of its own): its offset wraps as a call's target does.
    if (accessor) code.accessor_entry = *accessor - text->address;
    return code;
}

}  // namespace syscall_ret::verify
