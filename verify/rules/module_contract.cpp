// SPDX-License-Identifier: MIT
#include "verify/rules/module_contract.h"

#include <elf.h>

#include <algorithm>
#include <cstring>
#include <set>

#include "verify/elf/elf_names.h"
#include "verify/report/hex.h"
#include "verify/x86/decoder.h"

namespace syscall_ret::verify {

namespace {

// The one address the symbol table gives a defined function of that name:
// local in a linked module, as the linker makes every hidden symbol.
std::set<std::uint64_t> function_addresses(const ElfView& elf, const std::string& name) {
    std::set<std::uint64_t> found;
    for (const ElfSymbol& s : elf.symbols) {
        if (s.table == ".symtab" && s.name == name && s.type == STT_FUNC && s.section_index != SHN_UNDEF) {
            found.insert(s.value);
        }
    }
    return found;
}

const ElfSegment* load_segment_of(const ElfView& module, std::uint64_t address) {
    for (const ElfSegment& s : module.segments) {
        if (s.type == PT_LOAD && address >= s.address && address - s.address < s.memory_size) return &s;
    }
    return nullptr;
}

class Checker {
public:
    Checker(const ElfView& module, const ModuleRoutine& routine, const RoutineFacts& facts)
        : module_(module), routine_(routine), facts_(facts) {}

    std::vector<Violation> run() {
        not_exported();
        accessor_binding();
        code_segment();
        ibt_entry();
        return std::move(violations_);
    }

private:
    void add(Rule rule, const std::string& what) { violations_.push_back({rule, what}); }

    // A module that exports the routine lets every other module bind to it,
    // and any of them may take its name's references.
    void not_exported() {
        for (const ElfSymbol& s : module_.symbols) {
            if (s.table == ".dynsym" && s.name == facts_.symbol && s.section_index != SHN_UNDEF) {
                add(Rule::not_exported, "the module exports " + facts_.symbol + " (.dynsym, " +
                                            visibility_name(s.visibility) + " visibility" +
                                            "): it is no longer the module's own");
            }
        }
    }

    // The calls of the accessor reach a definition in the module; a call of
    // a PLT entry the explorer names where it finds one.
    void accessor_binding() {
        if (!routine_.accessor) {
            add(Rule::accessor_binding, "the module defines no " + facts_.accessor +
                                            ": the routine's calls of it bind outside the module, if anywhere");
            return;
        }
        for (const ElfSection& s : module_.sections) {
            if (s.name.rfind(".plt", 0) == 0 && *routine_.accessor >= s.address &&
                *routine_.accessor < s.address + s.size) {
                add(Rule::accessor_binding, facts_.accessor + " is the PLT entry at " + hex(*routine_.accessor) +
                                                " in " + s.name + ", not a definition of the module");
            }
        }
    }

    // One loadable segment holds the routine: executable, not writable, and
    // the bytes the proof read from its section are the bytes it loads.
    void code_segment() {
        const std::uint64_t end = routine_.entry + std::max<std::uint64_t>(routine_.size, 1);
        const ElfSegment* segment = load_segment_of(module_, routine_.entry);
        if (segment == nullptr || end - segment->address > segment->file_size) {
            add(Rule::code_segment, "no loadable segment holds the file's bytes of " + facts_.symbol + " at " +
                                        hex(routine_.entry) + " to " + hex(end));
            return;
        }
        if ((segment->flags & PF_X) == 0 || (segment->flags & PF_W) != 0) {
            add(Rule::code_segment, "the segment at " + hex(segment->address) + " that holds " + facts_.symbol +
                                        " has flags " + hex(segment->flags) + ": not executable, or writable");
        }
        for (const ElfSection& s : module_.sections) {
            if ((s.flags & SHF_EXECINSTR) == 0 || routine_.entry < s.address || routine_.entry - s.address >= s.size) {
                continue;
            }
            if (s.offset - segment->offset != s.address - segment->address) {
                add(Rule::code_segment, s.name + " lies at file offset " + hex(s.offset) +
                                            ", not where its segment loads its address " + hex(s.address));
            }
        }
    }

    // The IBT mark of the module promises an endbr64 wherever an indirect
    // branch may land: the routine's entry too.
    void ibt_entry() {
        if ((module_.x86_features & GNU_PROPERTY_X86_FEATURE_1_IBT) == 0) return;
        for (const ElfSection& s : module_.sections) {
            if ((s.flags & SHF_EXECINSTR) == 0 || routine_.entry < s.address ||
                routine_.entry - s.address >= s.bytes.size()) {
                continue;
            }
            if (!x86::endbr64_at(s.bytes, routine_.entry - s.address)) {
                add(Rule::module_ibt_entry, "the module carries the IBT mark, but " + facts_.symbol + " at " +
                                                hex(routine_.entry) + " does not start with endbr64");
            }
        }
    }

    const ElfView& module_;
    const ModuleRoutine& routine_;
    const RoutineFacts& facts_;
    std::vector<Violation> violations_;
};

}  // namespace

std::optional<ModuleRoutine> module_routine(const ElfView& symbols, const RoutineFacts& facts, Violation& missing) {
    const std::set<std::uint64_t> entries = function_addresses(symbols, facts.symbol);
    if (entries.size() != 1) {
        missing = {Rule::module_routine,
                   entries.empty() ? "the module holds no function " + facts.symbol +
                                         ": not linked in, collected by --gc-sections, inlined or folded away, or its "
                                         "local symbol stripped (strip -x) with no debug file to name it"
                                   : std::to_string(entries.size()) + " functions named " + facts.symbol +
                                         " at different addresses, not one"};
        return std::nullopt;
    }
    ModuleRoutine routine;
    routine.entry = *entries.begin();
    for (const ElfSymbol& s : symbols.symbols) {
        if (s.table == ".symtab" && s.name == facts.symbol && s.value == routine.entry) {
            routine.size = std::max(routine.size, s.size);
        }
    }
    const std::set<std::uint64_t> accessors = function_addresses(symbols, facts.accessor);
    if (accessors.size() == 1) routine.accessor = *accessors.begin();
    return routine;
}

std::vector<Violation> module_contract_violations(const ElfView& module, const ModuleRoutine& routine,
                                                  const RoutineFacts& facts) {
    return Checker(module, routine, facts).run();
}

TextRelocationCheck::TextRelocationCheck(const ElfView& module, std::uint64_t base) : module_(module), base_(base) {
    for (const ElfRelocation& r : module.relocations) {
        const ElfSection* table = module.section_named(r.section);
        if (table != nullptr && (table->flags & SHF_ALLOC) != 0) relocations_.push_back(&r);
    }
}

void TextRelocationCheck::step(Path&, const x86::Instruction& insn) {
    const std::uint64_t begin = base_ + insn.address, end = base_ + insn.next();
    for (const ElfRelocation* r : relocations_) {
        // The bytes the loader writes: R_X86_64_COPY its symbol's size, a
        // type of no known width as many as the widest type writes.
        const ElfSymbol* symbol = r->type == R_X86_64_COPY ? module_.symbol_of(*r) : nullptr;
        const std::uint64_t width =
            symbol != nullptr ? symbol->size : relocation_width(r->type).value_or(kWidestRelocation);
        if (r->offset >= end || r->offset + width <= begin || !reported_.insert(r).second) continue;
        violations_.push_back({Rule::text_relocations, r->section + " relocates " + hex(r->offset) +
                                                           ", in the instruction at " + hex(begin) + " (" + insn.text +
                                                           ") that the proof ran"});
    }
}

}  // namespace syscall_ret::verify
