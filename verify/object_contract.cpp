/*
 * Judges one compiled routine by walking its parsed ELF object and collecting each breach as text,
 * so a caller sees the problems together and an empty list means none were found. The constructor
 * first turns the routine's section name into a set of section indices. The checks then sort
 * symbols, sections and relocations into inside or outside by that set, so it must be filled
 * before they run. They share nothing else but the list that add() appends to, and one defect can
 * show up under several rules.
 */
#include "verify/object_contract.h"

#include <elf.h>

#include <cstdint>
#include <cstring>
#include <set>

#include "verify/hex.h"

namespace syscall_ret::verify {

namespace {

// The displacement a call's relocation patches follows this opcode, and is
// relocated relative to its own end: 4 bytes on.
constexpr unsigned char kCallOpcode = 0xE8;
// The linker stores S + A - P, but the processor adds the field to the address after it, P + 4.
// With the field at 0x101 and the target at 0x200 it stores 0x200 - 4 - 0x101 = 0xFB, and 0x105 +
// 0xFB is 0x200 again.
constexpr std::int64_t kCallAddend = -4;

// Searching backwards from position 0 can match only at the start, so the rest of the string is
// not scanned.
bool starts_with(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

std::string binding(unsigned bind) {
    switch (bind) {
        case STB_LOCAL: return "local";
        case STB_GLOBAL: return "global";
        case STB_WEAK: return "weak";
        default: return "binding " + std::to_string(bind);
    }
}

// The fallback is a bare number because the messages add the word "visibility" themselves, while
// binding() must bring its own word.
std::string visibility(unsigned v) {
    switch (v) {
        case STV_DEFAULT: return "default";
        case STV_INTERNAL: return "internal";
        case STV_HIDDEN: return "hidden";
        case STV_PROTECTED: return "protected";
        default: return std::to_string(v);
    }
}

// For a hidden function no PLT entry is needed, so both types resolve to the same direct
// displacement.
bool call_relocation_type(std::uint32_t type) { return type == R_X86_64_PLT32 || type == R_X86_64_PC32; }

// Serves a single run: it keeps references into the view and the facts, which must outlive it, and
// run() moves the list of violations out.
class Checker {
public:
    Checker(const ElfView& elf, const RoutineFacts& facts)
        : elf_(elf), symbol_(facts.symbol), section_(facts.section), accessor_(facts.accessor) {
        // Every section of that name is recorded, so duplicates all count as the routine's until
        // routine_section() reports their number. With no match the set stays empty and everything
        // counts as outside.
        for (const ElfSection& s : elf.sections) {
            if (s.name == section_) routine_sections_.insert(s.index);
        }
    }

    std::vector<std::string> run() {
        routine_symbol();
        routine_section();
        code_elsewhere();
        data();
        undefined();
        relocations();
        helpers();
        group();
        cxx_runtime();
        return std::move(violations_);
    }

private:
    // The first ": " is where violated_rule() cuts, so a rule's name must not contain one.
    void add(const char* rule, const std::string& what) { violations_.push_back(std::string(rule) + ": " + what); }

    bool in_routine_section(std::size_t index) const { return routine_sections_.count(index) != 0; }

    // One global hidden function, defined in the routine's section.
    void routine_symbol() {
        // Counting instead of stopping at the first match reports a missing symbol as well as a
        // repeated one, and each repeat still gets the checks below.
        int found = 0;
        for (const ElfSymbol& s : elf_.symbols) {
            if (s.name != symbol_) continue;
            ++found;
            if (s.type != STT_FUNC) add(contract::kRoutineSymbol, std::string(symbol_) + " is not a function");
            if (s.bind != STB_GLOBAL) {
                add(contract::kRoutineSymbol, std::string(symbol_) + " is " + binding(s.bind) + ", not global");
            }
            if (s.visibility != STV_HIDDEN) {
                add(contract::kRoutineSymbol,
                    std::string(symbol_) + " has " + visibility(s.visibility) + " visibility, not hidden");
            }
            if (!in_routine_section(s.section_index)) {
                add(contract::kRoutineSymbol,
                    std::string(symbol_) + " is defined in " + elf_.section_name(s) + ", not in " + section_);
            }
        }
        if (found != 1) {
            add(contract::kRoutineSymbol,
                std::to_string(found) + " symbols are named " + symbol_ + ", not exactly one");
        }
    }

    // One executable section of that name, holding the code.
    void routine_section() {
        if (routine_sections_.size() != 1) {
            add(contract::kRoutineSection,
                std::to_string(routine_sections_.size()) + " sections are named " + section_ + ", not exactly one");
        }
        for (const std::size_t index : routine_sections_) {
            const ElfSection& s = *elf_.section_at(index);
            if ((s.flags & SHF_EXECINSTR) == 0) add(contract::kRoutineSection, std::string(section_) + " is not code");
            if (s.size == 0) add(contract::kRoutineSection, std::string(section_) + " is empty");
        }
    }

    // Nothing split off into .text.unlikely, .text or anywhere else.
    void code_elsewhere() {
        for (const ElfSection& s : elf_.sections) {
            // Empty code sections pass, since toolchains commonly emit a .text with nothing in it.
            if ((s.flags & SHF_EXECINSTR) != 0 && s.size != 0 && !in_routine_section(s.index)) {
                add(contract::kCodeElsewhere, std::to_string(s.size) + " bytes of code in " + s.name);
            }
        }
        for (const ElfSymbol& s : elf_.symbols) {
            if (s.type == STT_FUNC && !in_routine_section(s.section_index)) {
                add(contract::kCodeElsewhere, "function " + s.name + " is in " + elf_.section_name(s));
            }
        }
    }

    // Only code, unwind tables and notes are loaded: no data, bss, read-only
    // or thread-local data.
    void data() {
        for (const ElfSection& s : elf_.sections) {
            // Sections that are not loaded, such as debugging information, do not matter here. The
            // test uses the size and not the bytes, so a .bss of 16 bytes is caught although it
            // has no bytes in the file.
            if ((s.flags & SHF_ALLOC) == 0 || s.size == 0) continue;
            // Code outside the routine's section is not exempt: a loaded .text of 16 bytes is
            // reported here and by code_elsewhere().
            if (in_routine_section(s.index) || s.name == ".eh_frame" || starts_with(s.name, ".note")) continue;
            add(contract::kData, s.name + " (flags " + hex(s.flags) + ") holds " + std::to_string(s.size) + " bytes");
        }
    }

    // The hidden accessor, and nothing else, comes from the linked module.
    void undefined() {
        // A name listed twice is reported once, and the sorted order keeps the messages stable.
        std::set<std::string> needed;
        for (const ElfSymbol& s : elf_.symbols) {
            // The first entry of an ELF symbol table is undefined and nameless, and must not count
            // as a need.
            if (s.section_index != SHN_UNDEF || s.name.empty()) continue;
            needed.insert(s.name);
            if (s.name == accessor_ && s.visibility != STV_HIDDEN) {
                add(contract::kUndefined,
                    std::string(accessor_) + " is needed with " + visibility(s.visibility) + " visibility, not hidden");
            }
        }
        for (const std::string& name : needed) {
            if (name != accessor_) add(contract::kUndefined, "needs " + name + ", not only " + accessor_);
        }
        if (needed.count(accessor_) == 0) add(contract::kUndefined, std::string("does not need ") + accessor_);
    }

    // In the routine's section only calls of the undefined accessor are
    // relocated; no loaded section but the unwind table refers into it; the
    // accessor is reached by calls alone, wherever it is named.
    void relocations() {
        for (const ElfRelocation& r : elf_.relocations) {
            if (in_routine_section(r.target_section)) {
                call_of_accessor(r);
                continue;
            }
            // This comes before the filters below, so a reference from .eh_frame or from a section
            // that is not loaded counts too.
            if (r.symbol == accessor_ && !call_relocation_type(r.type)) {
                add(contract::kRelocations,
                    r.section + " reaches " + accessor_ + " by " + relocation_type_name(r.type));
            }
            const ElfSection* target = elf_.section_at(r.target_section);
            const ElfSymbol* symbol = elf_.symbol_of(r);
            // Dynamic relocations may have no target section. Debugging information and .eh_frame
            // have to refer to the code they describe.
            if (target == nullptr || (target->flags & SHF_ALLOC) == 0 || target->name == ".eh_frame") continue;
            // Compilers often refer to a section symbol, which has no name of its own, so the
            // message falls back to the section's name.
            if (symbol != nullptr && in_routine_section(symbol->section_index)) {
                add(contract::kRelocations, target->name + " at +" + hex(r.offset) + " refers into " + section_ + " (" +
                                                (symbol->name.empty() ? section_ : symbol->name) + ")");
            }
        }
    }

    // A missing or wrong symbol ends the check, because the later tests assume the accessor. Type,
    // addend and opcode are then judged separately, so one relocation can break several rules.
    void call_of_accessor(const ElfRelocation& r) {
        const std::string at = std::string(section_) + " +" + hex(r.offset) + ": ";
        const ElfSymbol* symbol = elf_.symbol_of(r);
        if (symbol == nullptr) {
            add(contract::kRelocations, at + relocation_type_name(r.type) + " against no symbol");
            return;
        }
        if (symbol->name != accessor_ || symbol->section_index != SHN_UNDEF) {
            const std::string name = symbol->name.empty() ? "a nameless symbol" : symbol->name;
            add(contract::kRelocations,
                at + "refers to " + name + " in " + elf_.section_name(*symbol) + ", not to the undefined " + accessor_);
            return;
        }
        if (!call_relocation_type(r.type)) {
            add(contract::kRelocations,
                at + relocation_type_name(r.type) + " against " + accessor_ + ", not R_X86_64_PLT32 or R_X86_64_PC32");
        }
        if (r.addend != kCallAddend) {
            add(contract::kRelocations, at + "addend " + std::to_string(r.addend) + " for " + accessor_ + ", not " +
                                            std::to_string(kCallAddend));
        }
        const ElfSection& text = *elf_.section_at(r.target_section);
        // For a call at 0x10 the opcode is at 0x10 and the field at 0x11 to 0x14, so the section
        // needs at least 0x15 bytes. The first test keeps offset - 1 from wrapping at 0. A jump to
        // the accessor, opcode 0xE9, is refused.
        const bool after_call =
            r.offset >= 1 && r.offset + 4 <= text.bytes.size() && text.bytes[r.offset - 1] == kCallOpcode;
        if (!after_call) add(contract::kRelocations, at + "refers to " + accessor_ + " other than by a call");
    }

    // Every other symbol of the routine's section is local, or global and
    // hidden: never weak, so no other object can replace it, and never
    // exported.
    void helpers() {
        for (const ElfSymbol& s : elf_.symbols) {
            // Section symbols are not helpers, and the routine itself is already judged by
            // routine_symbol().
            if (!in_routine_section(s.section_index) || s.type == STT_SECTION || s.name == symbol_) continue;
            if (s.bind == STB_LOCAL) continue;
            if (s.bind != STB_GLOBAL) {
                add(contract::kHelpers, s.name + " in " + section_ + " is " + binding(s.bind));
            } else if (s.visibility != STV_HIDDEN) {
                add(contract::kHelpers,
                    s.name + " in " + section_ + " is global with " + visibility(s.visibility) + " visibility");
            }
        }
    }

    // A group member may be discarded for another object's copy of the group.
    void group() {
        for (const ElfSection& s : elf_.sections) {
            // Membership is recorded twice in ELF, as this flag and in the group's own list, and
            // either one is enough for a violation.
            if (in_routine_section(s.index) && (s.flags & SHF_GROUP) != 0) {
                add(contract::kGroup, std::string(section_) + " is flagged as a member of a section group");
            }
            if (s.type != SHT_GROUP) continue;
            // A flag word, then the members' section indices.
            for (std::size_t at = 4; at + 4 <= s.bytes.size(); at += 4) {
                // A group of 12 bytes gives members at 4 and 8. The index is copied out because
                // the byte buffer promises no alignment for a 32-bit read.
                std::uint32_t member;
                std::memcpy(&member, &s.bytes[at], 4);
                if (in_routine_section(member)) add(contract::kGroup, "section group " + s.name + " holds " + section_);
            }
        }
    }

    // Defined and undefined symbols count alike, so a mere reference to the exception handling or
    // type information is enough.
    void cxx_runtime() {
        for (const char* prefix : {"__gxx_personality", "__cxa_", "_Unwind_", "_ZTI", "_ZTS", "_ZTV", "_ZSt"}) {
            for (const ElfSymbol& s : elf_.symbols) {
                if (starts_with(s.name, prefix)) add(contract::kCxxRuntime, "symbol " + s.name);
            }
        }
        for (const ElfSection& s : elf_.sections) {
            if (s.name == ".gcc_except_table") add(contract::kCxxRuntime, "section " + s.name);
        }
    }

    const ElfView& elf_;
    const std::string& symbol_;
    const std::string& section_;
    const std::string& accessor_;
    // Indices and not names, because symbols, relocations and group lists all refer to sections by
    // index.
    std::set<std::size_t> routine_sections_;
    std::vector<std::string> violations_;
};

}  // namespace

std::vector<std::string> object_contract_violations(const ElfView& elf, const RoutineFacts& facts) {
    return Checker(elf, facts).run();
}

// Only the first separator counts, so a relocation message with a second ": " after its offset
// still yields "relocations". Text without a separator comes back whole.
std::string violated_rule(const std::string& violation) { return violation.substr(0, violation.find(": ")); }

}  // namespace syscall_ret::verify
