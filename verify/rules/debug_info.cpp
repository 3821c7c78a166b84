// SPDX-License-Identifier: MIT
#include "verify/rules/debug_info.h"

#include <dwarf.h>
#include <elf.h>
#include <elfutils/libdw.h>
#include <libelf.h>

#include <cstdint>
#include <string>
#include <vector>

#include "verify/elf/debug_relocations.h"
#include "verify/report/findings.h"
#include "verify/report/hex.h"
#include "verify/rules/retpoline_thunk.h"

namespace syscall_ret::verify {

namespace {

// DWARF's number of rdi, where the psABI passes the first argument.
constexpr unsigned kRdi = 5;

// The DIE trees the check walks: no deeper, and no more DIEs, than the
// routine's compilation unit has by far. Each DIE a walk passes costs a
// step at each depth above it, where libdw skips it to the next sibling.
constexpr std::size_t kMostDepth = 64;
constexpr long kMostDies = 1'000'000;
constexpr long kMostUnits = 10'000;

class DebugCheck {
public:
    DebugCheck(const ElfView& elf, const RoutineFacts& facts, const ElfSection& text, std::uint64_t entry)
        : elf_(elf),
          facts_(facts),
          text_(text),
          entry_(entry),
          thunk_(elf.section_named(std::string(".text.") + kRetpolineThunk) != nullptr) {}

    std::vector<Violation> run() {
        const WritableImage image(*elf_.file, elf_.image);
        Elf* handle = elf_memory(image.data(), image.size());
        std::string error;
        if (handle == nullptr || !relocate_debug_sections(handle, elf_, storage_, error)) {
            add(handle == nullptr ? std::string("libelf reads no image: ") + elf_errmsg(-1) : error);
        } else if (Dwarf* dwarf = dwarf_begin_elf(handle, DWARF_C_READ, nullptr); dwarf == nullptr) {
            add(std::string("libdw reads no debugging information: ") + dwarf_errmsg(-1));
        } else {
            units(dwarf);
            dwarf_end(dwarf);
        }
        if (handle != nullptr) elf_end(handle);
        std::vector<Violation> found = findings_.take();
        // First, where the rule's other findings may be counted.
        if (!stopped_.empty()) found.insert(found.begin(), {Rule::debug_info, stopped_});
        return found;
    }

private:
    void add(const std::string& what) { findings_.add({Rule::debug_info, what}); }

    void units(Dwarf* dwarf) {
        Dwarf_Off offset = 0, next = 0;
        std::size_t header = 0;
        long count = 0;
        for (; stopped_.empty() && dwarf_nextcu(dwarf, offset, &next, &header, nullptr, nullptr, nullptr) == 0;
             offset = next) {
            if (++count > kMostUnits) return stop("more than " + std::to_string(kMostUnits) + " compilation units");
            Dwarf_Die unit;
            if (dwarf_offdie(dwarf, offset + header, &unit) == nullptr) {
                add("a compilation unit libdw cannot read at +" + hex(offset));
                continue;
            }
            functions(unit);
            lines(unit);
        }
    }

    // Every function or inlined call whose code starts in the section: the
    // unit's tree walked in order, by the DIE open at each depth.
    void functions(Dwarf_Die& unit) {
        std::vector<Dwarf_Die> open(1);
        if (dwarf_child(&unit, &open.back()) != 0) return;
        while (!open.empty()) {
            Dwarf_Die& die = open.back();
            if (++dies_ > kMostDies) return stop("more than " + std::to_string(kMostDies) + " DIEs");
            const int tag = dwarf_tag(&die);
            Dwarf_Addr low;
            if ((tag == DW_TAG_subprogram || tag == DW_TAG_inlined_subroutine) && dwarf_lowpc(&die, &low) == 0) {
                function(die, low);
            }
            Dwarf_Die child;
            if (dwarf_child(&die, &child) == 0) {
                if (open.size() == kMostDepth) {
                    return stop("DIEs nested deeper than " + std::to_string(kMostDepth) + " at +" +
                                hex(dwarf_dieoffset(&child)));
                }
                open.push_back(child);
                continue;
            }
            while (!open.empty() && dwarf_siblingof(&open.back(), &open.back()) != 0) open.pop_back();
        }
    }

    void stop(const std::string& what) {
        stopped_ = what + ", far more than an object of the routine's has: not read further";
    }

    void function(Dwarf_Die& die, Dwarf_Addr low) {
        Dwarf_Attribute attr;
        const char* name = nullptr;
        for (const unsigned at : {DW_AT_linkage_name, DW_AT_name}) {
            if (name == nullptr && dwarf_attr_integrate(&die, at, &attr) != nullptr) name = dwarf_formstring(&attr);
        }
        const std::string named = name != nullptr ? name : "";
        // The retpoline thunk's own description (retpoline_thunk.h): its
        // code, in a section of its own, is the contract's to judge.
        if (thunk_ && named == kRetpolineThunk && low == 0) return;
        if (named.find(facts_.symbol) == std::string::npos) {
            add("it names the code at +" + hex(low) + " " + (named.empty() ? "nothing" : named) +
                ", no function of the routine's");
        }
        if (low == entry_ && named == facts_.symbol) parameter(die);
    }

    // The routine's one parameter, the raw result: in rdi at the entry,
    // where the information places it at all.
    void parameter(Dwarf_Die& routine) {
        Dwarf_Die child;
        if (dwarf_child(&routine, &child) != 0) return;
        do {
            // In a do-while loop `continue` goes to the condition, so the next sibling is still
            // fetched.
            if (dwarf_tag(&child) != DW_TAG_formal_parameter) continue;
            Dwarf_Attribute location;
            // A parameter without a location was not placed anywhere, which is allowed.
            if (dwarf_attr_integrate(&child, DW_AT_location, &location) == nullptr) return;
            Dwarf_Op* expr = nullptr;
            std::size_t length = 0;
            // At most one expression is asked for, the one valid at the entry. Zero means a
            // location list does not cover that address and passes like a missing location; a
            // negative result is an error.
            const int found = dwarf_getlocation_addr(&location, entry_, &expr, &length, 1);
            if (found < 0) {
                add(std::string("the parameter's location cannot be read: ") + dwarf_errmsg(-1));
            } else if (found > 0) {
                // Two encodings name the register: the single opcode DW_OP_reg0 + 5, or DW_OP_regx
                // with operand 5. Requiring one operation rejects a location that is computed or
                // pieced together.
                const bool rdi = length == 1 && (expr[0].atom == DW_OP_reg0 + kRdi ||
                                                 (expr[0].atom == DW_OP_regx && expr[0].number == kRdi));
                if (!rdi) add("it places the parameter elsewhere than in rdi at the entry, +" + hex(entry_));
            }
            return;  // the first parameter alone: the routine has one
        } while (dwarf_siblingof(&child, &child) == 0);
    }

    // Every address of the line table inside the section, its end included.
    void lines(Dwarf_Die& unit) {
        Dwarf_Lines* lines = nullptr;
        std::size_t count = 0;
        if (dwarf_getsrclines(&unit, &lines, &count) != 0) return;  // a unit without a line table
        for (std::size_t i = 0; i < count; ++i) {
            Dwarf_Addr address;
            // The end of a line sequence is the first address after its code, so an address equal
            // to the size is allowed: with 0x40 bytes, 0x40 passes and 0x41 is reported. One
            // violation per unit is enough, so the loop ends there.
            if (dwarf_lineaddr(dwarf_onesrcline(lines, i), &address) == 0 && address > text_.size) {
                add("its line table names +" + hex(address) + ", beyond the " + hex(text_.size) + " bytes of " +
                    text_.name);
                return;
            }
        }
    }

    const ElfView& elf_;
    const RoutineFacts& facts_;
    const ElfSection& text_;
    const std::uint64_t entry_;
    const bool thunk_;                                 // the object holds a section of the retpoline thunk's name
    std::vector<std::vector<unsigned char>> storage_;  // decompressed sections
    Findings findings_;
    long dies_ = 0;
    std::string stopped_;  // why the walk stopped, if it did
};

}  // namespace

std::vector<Violation> debug_info_violations(const ElfView& elf, const RoutineFacts& facts) {
    const ElfSection* text = elf.section_named(facts.section);
    // Debugging information is optional, so its absence is no violation; without the routine's
    // section there is nothing to compare it with.
    if (elf.section_named(".debug_info") == nullptr || text == nullptr) return {};
    for (const ElfSymbol& s : elf.symbols) {
        // The section index must match too, because the symbol's value is used as an offset in
        // this very section.
        if (s.name == facts.symbol && s.section_index == text->index) {
            return DebugCheck(elf, facts, *text, s.value).run();
        }
    }
    return {};
}

}  // namespace syscall_ret::verify
