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
    // A set, so several symbol entries at one address count once, and a size above one means
    // different addresses.
    std::set<std::uint64_t> found;
    for (const ElfSymbol& s : elf.symbols) {
        if (s.table == ".symtab" && s.name == name && s.type == STT_FUNC && s.section_index != SHN_UNDEF) {
            found.insert(s.value);
        }
    }
    return found;
}

class ModuleChecker {
public:
    ModuleChecker(const ElfView& module, const LoadedImage& loaded, const ModuleRoutine& routine,
                  const RoutineFacts& facts, std::optional<std::uint32_t> marks)
        : module_(module), loaded_(loaded), routine_(routine), facts_(facts), marks_(marks) {}

    std::vector<Violation> run() {
        one_routine();
        not_exported();
        accessor_binding();
        ibt_entry();
        marks();
        return std::move(violations_);
    }

private:
    void add(Rule rule, const std::string& what) { violations_.push_back({rule, what}); }

    // No other symbol of the routine's name, of any type or binding in
    // either table: a second copy beside the proven one is what some of the
    // module's callers may reach.
    void one_routine() {
        for (const ElfSymbol& s : module_.symbols) {
            if (s.name != facts_.symbol || s.section_index == SHN_UNDEF || s.value == routine_.entry ||
                s.type == STT_SECTION || s.type == STT_FILE) {
                continue;
            }
            add(Rule::module_routine, "a second " + facts_.symbol + ", " + symbol_type_name(s.type) + " (" + s.table +
                                          ", " + binding_name(s.bind) + "), at " + hex(s.value) +
                                          ", besides the one at " + hex(routine_.entry));
        }
    }

    // A module that exports the routine, by its name or another at its
    // addresses, lets every other module bind to it, and any of them may
    // take its name's references.
    void not_exported() {
        const std::uint64_t end = routine_.entry + std::max<std::uint64_t>(routine_.size, 1);
        for (const ElfSymbol& s : table_symbols(module_, ".dynsym", facts_.symbol, routine_.entry, end)) {
            if (s.section_index == SHN_UNDEF) continue;
            if (s.name == facts_.symbol) {
                add(Rule::not_exported, "the module exports " + facts_.symbol + " (.dynsym, " +
                                            visibility_name(s.visibility) + " visibility" +
                                            "): it is no longer the module's own");
            } else if (s.bind != STB_LOCAL && s.value >= routine_.entry && s.value < end) {
                add(Rule::not_exported, "the module exports " + s.name + " (.dynsym, " + binding_name(s.bind) +
                                            ") at " + hex(s.value) + ", inside " + facts_.symbol +
                                            ": every module may bind to the routine by it");
            }
        }
    }

    // The calls of the accessor reach a definition in the module; a call of
    // a PLT entry the explorer names where it finds one.
    void accessor_binding() {
        if (!routine_.accessor) {
            add(Rule::accessor_binding, "the module defines no " + facts_.accessor +
                                            ": the routine's calls of it bind outside the module, if anywhere");
            // The return also keeps the loop below from reading an accessor that is not set.
            return;
        }
        for (const ElfSection& s : module_.sections) {
            // The prefix covers .plt and its variants such as .plt.got and .plt.sec. An accessor
            // address inside any of them is a stub that jumps on through the GOT.
            if (s.name.rfind(".plt", 0) == 0 && *routine_.accessor >= s.address &&
                *routine_.accessor < s.address + s.size) {
                add(Rule::accessor_binding, facts_.accessor + " is the PLT entry at " + hex(*routine_.accessor) +
                                                " in " + s.name + ", not a definition of the module");
            }
        }
    }

    // The IBT mark the loader reads promises an endbr64 wherever an
    // indirect branch may land: the routine's entry too. A build that asks
    // for IBT compiled the routine with one, whatever the module's other
    // objects left of the mark.
    void ibt_entry() {
        const bool marked = (loaded_.x86_features & GNU_PROPERTY_X86_FEATURE_1_IBT) != 0;
        const bool asked = marks_ && (*marks_ & GNU_PROPERTY_X86_FEATURE_1_IBT) != 0;
        if (!marked && !asked) return;
        const std::optional<std::vector<unsigned char>> entry = loaded_.bytes(routine_.entry, 4);
        if (entry && x86::endbr64_at(*entry, 0)) return;
        add(Rule::module_ibt_entry,
            std::string(marked ? "the module carries the IBT mark" : "the build asked for IBT") + ", but " +
                facts_.symbol + " at " + hex(routine_.entry) + " does not start with endbr64");
    }

    // The marks the loader reads, where the module carries any, are those
    // the build asked for. A module linked with start files that carry
    // none (Debian 12's) carries none, whatever its own objects do.
    void marks() {
        if (!marks_ || loaded_.x86_features == 0 || loaded_.x86_features == *marks_) return;
        add(Rule::properties, "the module carries the marks " + hex(loaded_.x86_features) +
                                  " (IBT 0x1, SHSTK 0x2) as the loader reads them, the build asked for " +
                                  hex(*marks_));
    }

    const ElfView& module_;
    const LoadedImage& loaded_;
    const ModuleRoutine& routine_;
    const RoutineFacts& facts_;
    std::optional<std::uint32_t> marks_;
    std::vector<Violation> violations_;
};

}  // namespace

std::optional<ModuleRoutine> module_routine(const ElfView& symbols, const RoutineFacts& facts, Violation& missing) {
    const std::set<std::uint64_t> entries = function_addresses(symbols, facts.symbol);
    // Exactly one address is required, since with two the proof could run one function while
    // callers reach the other. On failure the reason goes to `missing`; on success `missing` is
    // left untouched.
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
            // Symbols of the same name at the entry may differ in size; the largest is taken, so
            // that the range checked later covers all of them.
            routine.size = std::max(routine.size, s.size);
        }
    }
    const std::set<std::uint64_t> accessors = function_addresses(symbols, facts.accessor);
    // With no address or several, the accessor stays unset, which accessor_binding reports.
    if (accessors.size() == 1) routine.accessor = *accessors.begin();
    return routine;
}

std::vector<Violation> module_contract_violations(const ElfView& module, const LoadedImage& loaded,
                                                  const ModuleRoutine& routine, const RoutineFacts& facts,
                                                  std::optional<std::uint32_t> marks) {
    return ModuleChecker(module, loaded, routine, facts, marks).run();
}

LoaderCheck::LoaderCheck(const ElfView& module, const LoadedImage& loaded, const ElfSection& text,
                         const ModuleRoutine& routine, const RoutineFacts& facts)
    : module_(module), loaded_(loaded), text_(text) {
    // The routine's bytes as its symbol gives them, within its section.
    const std::uint64_t end = text.address + text.bytes.size();
    const std::uint64_t size = std::clamp<std::uint64_t>(routine.size, 1, end - routine.entry);
    spans_.push_back({routine.entry, routine.entry + size, facts.symbol});
}

void LoaderCheck::step(Path&, const x86::Instruction& insn) {
    const std::uint64_t begin = text_.address + insn.address;
    if (!run_.insert(begin).second) return;
    spans_.push_back({begin, text_.address + insn.next(),
                      "the instruction at " + hex(begin) + " (" + insn.text + ") that the proof ran"});
}

std::vector<Violation> LoaderCheck::violations() const {
    std::vector<Violation> found;
    std::size_t counts[3] = {};
    const auto add = [&](std::size_t which, Rule rule, std::string what) {
        if (counts[which]++ < kMostLoaderFindings) found.push_back({rule, std::move(what)});
    };
    // The bytes the program headers load, against the section's: one
    // finding, at the first byte that differs, over the spans merged.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> merged;
    std::vector<const Span*> by_start;
    for (const Span& s : spans_) by_start.push_back(&s);
    std::sort(by_start.begin(), by_start.end(), [](const Span* a, const Span* b) { return a->begin < b->begin; });
    for (const Span* s : by_start) {
        if (!merged.empty() && s->begin <= merged.back().second) {
            merged.back().second = std::max(merged.back().second, s->end);
        } else {
            merged.emplace_back(s->begin, s->end);
        }
    }
    std::uint64_t differ = 0;
    std::string first;
    for (const auto& [begin, end] : merged) {
        const std::optional<std::vector<unsigned char>> bytes = loaded_.bytes(begin, end - begin);
        if (!bytes) {
            add(0, Rule::loaded_image,
                "the program headers load nothing at some byte of " + hex(begin) + " to " + hex(end) +
                    ", the routine's or an instruction the proof ran");
            continue;
        }
        if (begin < text_.address || end - text_.address > text_.bytes.size()) continue;
        for (std::uint64_t a = begin; a < end; ++a) {
            const unsigned char held = text_.bytes[a - text_.address], runs = (*bytes)[a - begin];
            if (held == runs || differ++ != 0) continue;
            first = hex(runs) + " at " + hex(a) + ", where " + text_.name + " holds " + hex(held);
        }
    }
    if (differ != 0) {
        add(0, Rule::loaded_image,
            "the loader maps other bytes than " + text_.name + " holds at " + std::to_string(differ) +
                " of the routine's bytes, first " + first +
                ": the program headers' bytes are what runs, and what the proof ran");
    }
    // Every relocation the loader applies: a dynamic module's through its
    // dynamic section; a static program's start files apply its own.
    // By their starts, with the furthest end so far: a write overlaps one
    // when the last span starting before its end, or an earlier, ends past
    // its start.
    std::vector<const Span*> sorted;
    for (const Span& s : spans_) sorted.push_back(&s);
    std::sort(sorted.begin(), sorted.end(), [](const Span* a, const Span* b) { return a->begin < b->begin; });
    std::vector<std::uint64_t> furthest;
    for (const Span* s : sorted) furthest.push_back(std::max(furthest.empty() ? 0 : furthest.back(), s->end));
    const auto overlaps = [&](std::uint64_t address, std::uint64_t width) -> const Span* {
        const std::uint64_t end = width > ~std::uint64_t{0} - address ? ~std::uint64_t{0} : address + width;
        auto i = std::lower_bound(sorted.begin(), sorted.end(), end,
                                  [](const Span* s, std::uint64_t e) { return s->begin < e; });
        if (width == 0 || i == sorted.begin() ||
            furthest[static_cast<std::size_t>(i - sorted.begin()) - 1] <= address) {
            return nullptr;
        }
        while ((*--i)->end <= address) {
        }
        return *i;
    };
    loaded_.for_each_relocation([&](const LoadedRelocation& r) {
        const Span* s = overlaps(r.address, r.width);
        if (s == nullptr) return true;
        // The table by its section too, where the section headers name one.
        std::string table = r.table;
        for (const ElfSection& t : module_.sections) {
            if (r.entry >= t.address && r.entry - t.address < t.size && t.type != SHT_NOBITS) table = t.name;
        }
        add(1, Rule::text_relocations,
            table + " relocates " + hex(r.address) + " (" + r.table + ", " + relocation_type_name(r.type) + ", " +
                std::to_string(r.width) + " bytes), in " + s->what +
                (loaded_.text_relocations ? "; DT_TEXTREL has the loader make the code writable to write it"
                                          : "; without DT_TEXTREL the loader faults writing the read-only code"));
        return counts[1] < kMostLoaderFindings;
    });
    if (!loaded_.dynamic) {
        for (const ElfRelocation& r : module_.relocations) {
            const ElfSection* table = module_.section_named(r.section);
            // R_X86_64_COPY writes its symbol's size, a type of no known
            // width as many as the widest type writes.
            const ElfSymbol* symbol = r.type == R_X86_64_COPY ? module_.symbol_of(r) : nullptr;
            const Span* s = overlaps(
                r.offset, symbol != nullptr ? symbol->size : relocation_width(r.type).value_or(kWidestRelocation));
            if (table == nullptr || (table->flags & SHF_ALLOC) == 0 || s == nullptr) continue;
            add(1, Rule::text_relocations,
                r.section + " relocates " + hex(r.offset) + " (" + relocation_type_name(r.type) + "), in " + s->what);
        }
    }
    // Each page's protection once relocated: executable, not writable.
    std::set<std::uint64_t> pages;
    for (const Span& s : spans_) {
        for (std::uint64_t page = s.begin & ~(kLoadPage - 1); page < s.end; page += kLoadPage) {
            if (!pages.insert(page).second) continue;
            const LoadPiece* mapping = loaded_.mapping(page);
            const std::uint32_t flags = loaded_.protection(page);
            if (mapping == nullptr) {
                add(2, Rule::code_segment, "no segment maps the page at " + hex(page) + ", which holds " + s.what);
            } else if (loaded_.relro(page)) {
                add(2, Rule::code_segment,
                    "PT_GNU_RELRO makes the page at " + hex(page) + ", which holds " + s.what +
                        ", read-only once relocated: not executable");
            } else if ((flags & PF_X) == 0 || (flags & PF_W) != 0) {
                add(2, Rule::code_segment,
                    "the segment at " + hex(mapping->begin) + " (program header " + std::to_string(mapping->segment) +
                        ") that maps " + s.what + " has flags " + hex(flags) + ": not executable, or writable");
            }
        }
    }
    return found;
}

}  // namespace syscall_ret::verify
