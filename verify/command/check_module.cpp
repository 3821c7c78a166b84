// SPDX-License-Identifier: MIT
#include "verify/command/check_module.h"

#include <elf.h>

#include <algorithm>
#include <optional>

#include "verify/report/findings.h"
#include "verify/report/hex.h"
#include "verify/rules/compilers.h"
#include "verify/rules/module_contract.h"
#include "verify/rules/translation_proof.h"
#include "verify/rules/unwind_search_table.h"
#include "verify/rules/unwind_tables.h"
#include "verify/symbolic/explorer.h"
#include "verify/symbolic/routine_code.h"
#include "verify/x86/decoder.h"

namespace syscall_ret::verify {

namespace {

// A table of one symbol or more, the null symbol among them, whichever the reader kept.
bool has_symbol_table(const ElfView& elf) {
    return std::any_of(elf.sections.begin(), elf.sections.end(), [](const ElfSection& s) {
        return s.name == ".symtab" && (s.type == SHT_SYMTAB || s.type == SHT_DYNSYM) && s.size != 0;
    });
}

// Only a function defined in .symtab counts: an undefined reference, or the same name in another
// symbol table, still sends check_module to the debug file.
bool names_function(const ElfView& elf, const std::string& name) {
    return std::any_of(elf.symbols.begin(), elf.symbols.end(), [&](const ElfSymbol& s) {
        return s.table == ".symtab" && s.name == name && s.type == STT_FUNC && s.section_index != SHN_UNDEF;
    });
}

// Why the debug file `debug` is not the one of `module`, whose build-id is
// `id`; empty when it is: its build-id note is the module's, and its
// routine lies in a section the module has, at the same address and size.
std::string debug_file_mismatch(const ElfView& module, const ElfView& debug, const RoutineFacts& facts,
                                const std::string& id) {
    const std::string& theirs = debug.build_id;
    if (theirs != id) return "its build-id is " + (theirs.empty() ? "none" : theirs) + ", the module's " + id;
    for (const ElfSymbol& s : debug.symbols) {
        if (s.table != ".symtab" || s.name != facts.symbol || s.type != STT_FUNC || s.section_index == SHN_UNDEF) {
            continue;
        }
        const ElfSection* in = debug.section_at(s.section_index);
        const ElfSection* same = in != nullptr ? module.section_named(in->name) : nullptr;
        if (same == nullptr || same->address != in->address || same->size != in->size || s.value < same->address ||
            s.value - same->address >= same->size || s.size > same->size - (s.value - same->address)) {
            return "it puts " + facts.symbol + " at " + hex(s.value) + " (" + std::to_string(s.size) + " bytes) in " +
                   (in != nullptr ? in->name + " at " + hex(in->address) + " (" + std::to_string(in->size) + " bytes)"
                                  : "no section") +
                   (same != nullptr
                        ? ", the module's at " + hex(same->address) + " (" + std::to_string(same->size) + " bytes)"
                        : ", which the module does not have");
        }
    }
    return "";
}

bool has_debug_info(const ElfView& elf) { return elf.section_named(".debug_info") != nullptr; }

// The compiler that made the routine: the build's, else the one its
// compilation unit names, else the one the module's .comment names alone,
// whatever else the debugging information covers or where it cannot be
// read. `from` says which decided, and why not the unit.
std::optional<std::string> module_compiler(const ElfView& module, const ElfView* debug, std::uint64_t entry,
                                           const VerifyOptions& options, std::string& from, std::string& error) {
    if (options.compiler) {
        std::optional<std::string> named = compiler_named(*options.compiler);
        if (!named) error = "no ceilings are known for the compiler " + *options.compiler;
        return named;
    }
    std::string unit_error = "no debugging information";
    for (const ElfView* elf : {&module, debug}) {
        if (elf == nullptr || !has_debug_info(*elf)) continue;
        bool unit_found = false;
        std::optional<std::string> named = compiler_of_code(*elf, entry, unit_error, unit_found);
        if (named) from = "by the routine's compilation unit";
        if (named || unit_found) {
            error = unit_error;
            return named;
        }
        break;
    }
    std::optional<std::string> named = compiler_of(module, error);
    if (!named) {
        error =
            unit_error + ", and " + error + ": the ceilings need the compiler that made the routine named (--compiler)";
    }
    from = "by the .comment section (" + unit_error + ")";
    return named;
}

// Where the routine's paths may run among the module's code: the functions
// whose names start with its own, its helpers (`__syscall_ret_fail`) and the
// parts a compiler splits off (`.cold`), each its symbol's size or, of none,
// one byte.
std::vector<RoutineCode::Range> extent(const ElfView& symbols, const std::string& name, const RoutineCode& code) {
    std::vector<RoutineCode::Range> ranges;
    for (const ElfSymbol& s : symbols.symbols) {
        if (s.table != ".symtab" || s.type != STT_FUNC || s.section_index == SHN_UNDEF) continue;
        if (s.name.rfind(name, 0) != 0) continue;
        if (s.value < code.base || s.value - code.base >= code.bytes.size()) continue;
        const std::uint64_t begin = s.value - code.base;
        ranges.push_back(
            {begin, begin + std::min<std::uint64_t>(std::max<std::uint64_t>(s.size, 1), code.bytes.size() - begin)});
    }
    return ranges;
}

}  // namespace

SymbolPrefixes module_symbols(const RoutineFacts& facts, const VerifyOptions& options) {
    if (options.callers) return std::nullopt;
    return std::vector<std::string>{facts.symbol, facts.accessor, SearchTableCheck::kFramesBegin,
                                    SearchTableCheck::kUnwinder};
}

Verdict check_module(const ElfView& module, const std::string& path, const RoutineFacts& facts,
                     const VerifyOptions& options) {
    Verdict verdict;
    verdict.object = path;
    // A stripped module's symbols are in the debug file its build-id names:
    // stripped whole, or of its local symbols, the routine's among them.
    ElfView debug;
    const ElfView* symbols = &module;
    if (!names_function(module, facts.symbol)) {
        const std::string& id = module.build_id;
        const std::string file =
            id.size() < 3 ? "" : options.debug_dir + "/.build-id/" + id.substr(0, 2) + "/" + id.substr(2) + ".debug";
        std::string error = file.empty() ? "it has no build-id" : "";
        if (!file.empty()) {
            debug = read_elf(file, error, module_symbols(facts, options));
        }
        if (error.empty() && has_symbol_table(debug)) {
            const std::string mismatch = debug_file_mismatch(module, debug, facts, id);
            if (!mismatch.empty()) {
                verdict.error = "the debug file " + file + " does not describe " + path + ": " + mismatch;
                return verdict;
            }
            symbols = &debug;
        } else if (!has_symbol_table(module)) {
            verdict.error = path + " is stripped, and " +
                            (file.empty() ? error
                                          : "its debug file " + file + " (build-id " + id + ") " +
                                                (error.empty() ? "has no symbol table" : "cannot be read: " + error)) +
                            ": nothing names " + facts.symbol;
            return verdict;
        }
    }
    Violation missing{Rule::module_routine, ""};
    const std::optional<ModuleRoutine> routine = module_routine(*symbols, facts, missing);
    if (!routine) {
        verdict.broken.push_back(std::move(missing));
        return verdict;
    }

    // What runs is what the program headers load.
    std::string error;
    const std::optional<LoadedImage> loaded =
        load_image({reinterpret_cast<const unsigned char*>(module.image.data()), module.image.size()}, error);
    if (!loaded) {
        verdict.error = path + ": " + error;
        return verdict;
    }
    RoutineCode code = module_routine_code(module, *loaded, routine->entry, routine->accessor, error);
    if (!error.empty()) {
        verdict.broken.push_back({Rule::module_routine, error});
        return verdict;
    }
    code.extent = extent(*symbols, facts.symbol, code);
    if (options.ceilings) {
        const std::optional<std::string> compiler = module_compiler(
            module, symbols == &debug ? &debug : nullptr, routine->entry, options, verdict.compiler_from, error);
        if (!compiler) {
            verdict.error = path + ": " + error;
            return verdict;
        }
        // The entry's endbr64 counts where the routine has one, whether or
        // not every object of the module carries the IBT mark.
        ElfView marks;
        marks.x86_features = x86::endbr64_at(code.bytes, code.entry) ? GNU_PROPERTY_X86_FEATURE_1_IBT : 0;
        verdict.compiler = *compiler;
        verdict.ceilings = promised_ceilings(facts, *compiler, marks, error);
        if (!verdict.ceilings) {
            verdict.error = path + ": " + error;
            return verdict;
        }
    }

    verdict.broken = module_contract_violations(module, *loaded, *routine, facts, options.x86_features);
    const ElfSection* text = nullptr;
    for (const ElfSection& s : module.sections) {
        if ((s.flags & SHF_EXECINSTR) != 0 && s.address == code.base && s.bytes.size() == code.bytes.size()) text = &s;
    }
    Explorer explorer(code, facts.accessor);
    UnwindCheck unwind(module, *text, facts, explorer, options.unwind_tables);
    // Without unwind tables there is no FDE of the routine for the search
    // table to lead to: the unwind check holds .eh_frame to none.
    std::optional<SearchTableCheck> search;
    if (options.unwind_tables) search.emplace(module, *symbols, code.base);
    LoaderCheck loader(module, *loaded, *text, *routine, facts);
    TranslationProof proof(explorer, facts, verdict.ceilings);
    std::vector<Observer*> observers{&unwind, &loader, &proof};
    if (search) observers.insert(observers.begin() + 1, &*search);
    std::vector<Violation> found = explorer.run(observers);
    verdict.paths = proof.finish(found);
    const std::vector<Violation> searching = search ? search->violations() : std::vector<Violation>{};
    for (std::vector<Violation> more : {loader.violations(), unwind.violations(), searching, found}) {
        verdict.broken.insert(verdict.broken.end(), more.begin(), more.end());
    }
    // The callers' findings have a cap of their own.
    verdict.broken = capped(std::move(verdict.broken));
    if (options.callers) {
        verdict.callers =
            check_callers(module_code(module, *symbols, routine->entry), {options.translated, options.strict});
        verdict.broken.insert(verdict.broken.end(), verdict.callers->broken.begin(), verdict.callers->broken.end());
    }
    return verdict;
}

}  // namespace syscall_ret::verify
