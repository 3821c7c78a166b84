// SPDX-License-Identifier: MIT
#include "verify/command/check_object.h"

#include "verify/command/check_module.h"

#include <elf.h>

#include <algorithm>

#include "verify/report/findings.h"
#include "verify/rules/compilers.h"
#include "verify/rules/debug_info.h"
#include "verify/rules/intermediate_code.h"
#include "verify/rules/module_contract.h"
#include "verify/rules/object_contract.h"
#include "verify/rules/translation_proof.h"
#include "verify/rules/unwind_tables.h"
#include "verify/rules/well_formed.h"
#include "verify/symbolic/explorer.h"
#include "verify/symbolic/routine_code.h"

namespace syscall_ret::verify {

namespace {

// Whether an object is the routine's: it defines the symbol or holds the section.
bool holds_routine(const ElfView& elf, const RoutineFacts& facts) {
    for (const ElfSymbol& s : elf.symbols) {
        if (s.name == facts.symbol && s.section_index != SHN_UNDEF) return true;
    }
    return elf.section_named(facts.section) != nullptr;
}

// A link takes an archive's objects by the archive's index: it must send
// the routine's symbol to the object that defines it, and to no other.
// `sent`: each object it sends the symbol to, but those of intermediate
// code named by that code's rule alone, in file order, by its member name
// and whether it is the routine's.
std::vector<Violation> index_violations(const std::vector<std::pair<std::string, bool>>& sent,
                                        const std::string& routine, const std::string& path,
                                        const RoutineFacts& facts) {
    std::string others;
    bool named = false;
    for (const auto& [member, is_routine] : sent) {
        if (is_routine) {
            named = true;
        } else {
            others += " " + member;
        }
    }
    std::vector<Violation> found;
    const std::string index = "the index of " + path;
    if (!others.empty()) {
        found.push_back({Rule::routine_symbol, index + " sends " + facts.symbol + " to" + others + ", not to " +
                                                   routine + " that defines it"});
    }
    if (!named) {
        found.push_back({Rule::routine_symbol, index + " does not send " + facts.symbol + " to " + routine +
                                                   ": a link does not take it from the archive"});
    }
    return found;
}

// The ceilings the paths are held to: the compiler the build names, else the
// one the object's .comment names; none, with `error` set, when neither is known.
bool decide_ceilings(const ElfView& elf, const std::string& object, const RoutineFacts& facts,
                     const VerifyOptions& options, Verdict& verdict) {
    if (!options.ceilings) return true;
    std::string error;
    std::optional<std::string> compiler;
    if (options.compiler) {
        compiler = compiler_named(*options.compiler);
        if (!compiler) {
            verdict.error = object + ": no ceilings are known for the compiler " + *options.compiler;
            return false;
        }
    } else {
        compiler = compiler_of(elf, error);
        if (!compiler) {
            verdict.error = object + ": " + error + ": the ceilings need the compiler that made it named";
            return false;
        }
    }
    verdict.compiler = *compiler;
    verdict.ceilings = promised_ceilings(facts, *compiler, elf, error);
    if (!verdict.ceilings) verdict.error = object + ": " + error;
    return verdict.ceilings.has_value();
}

}  // namespace

Verdict check_routine(const ElfView& elf, const std::string& file, const std::string& member, const RoutineFacts& facts,
                      const VerifyOptions& options) {
    Verdict verdict;
    verdict.object = member.empty() ? file : file + "(" + member + ")";
    // An object of another kind, or one the linkers may read otherwise than
    // libelf and libdw, is not read further: no other rule would be sound.
    verdict.broken = well_formed_violations(elf);
    if (!verdict.broken.empty()) return verdict;
    if (intermediate_code_only(elf)) {
        verdict.broken.push_back({Rule::intermediate_code,
                                  verdict.object + " holds intermediate code and no machine code (a build with "
                                                   "-flto): there is no code to prove, and a linker plugin would "
                                                   "link the intermediate code; compile the routine with -fno-lto"});
        return verdict;
    }
    if (!decide_ceilings(elf, file, facts, options, verdict)) return verdict;

    verdict.broken = object_contract_violations(elf, facts, options.x86_features);
    std::string error;
    const RoutineCode code = routine_code(elf, facts.section, facts.symbol, error);
    if (!error.empty()) {
        verdict.broken.push_back({Rule::accepted_code, error});
        return verdict;
    }

    Explorer explorer(code, facts.accessor);
    UnwindCheck unwind(elf, *elf.section_named(facts.section), facts, explorer, options.unwind_tables);
    TranslationProof proof(explorer, facts, verdict.ceilings);
    std::vector<Violation> found = explorer.run({&unwind, &proof});
    verdict.paths = proof.finish(found);

    // The unwind tables' and the debugging information's rules come before the IBT entry's.
    std::vector<Violation> unwinding = unwind.violations();
    const std::vector<Violation> debugging = debug_info_violations(elf, facts);
    unwinding.insert(unwinding.end(), debugging.begin(), debugging.end());
    auto at = verdict.broken.begin();
    while (at != verdict.broken.end() && at->rule != Rule::ibt_entry) ++at;
    verdict.broken.insert(at, unwinding.begin(), unwinding.end());
    verdict.broken.insert(verdict.broken.end(), found.begin(), found.end());
    verdict.broken = capped(std::move(verdict.broken));
    return verdict;
}

namespace {

Verdict check_file(const std::string& path, const RoutineFacts& facts, const VerifyOptions& options) {
    Verdict verdict;
    verdict.object = path;
    // Each object's own checks as it is read; past them, only the first
    // object of the routine is held whole, and of the others what the
    // archive's rules compare: intermediate code that may stand for the
    // routine in a link, before or beside its machine code, and what the
    // index sends the routine's symbol to.
    std::optional<ElfObject> routine;
    std::size_t objects = 0;
    std::vector<Violation> shadows;
    std::string routines;  // the member names of the objects of the routine
    std::size_t routine_count = 0;
    std::vector<std::pair<std::string, bool>> sent;
    std::string reread;  // an error reading the routine's object whole, which its first read would have found
    read_elf_objects(
        path,
        [&](ElfObject&& o) {
            ++objects;
            const bool holds = holds_routine(o.view, facts);
            bool shadowing = false;
            if (holds) {
                ++routine_count;
                routines += " " + o.member;
            } else {
                std::vector<Violation> found = intermediate_code_violations(o, path, facts);
                shadowing = !found.empty();
                for (Violation& v : found) shadows.push_back(std::move(v));
            }
            if (!shadowing &&
                std::find(o.index_names.begin(), o.index_names.end(), facts.symbol) != o.index_names.end()) {
                sent.emplace_back(o.member, holds && routine_count == 1);
            }
            // The routine's object of an archive is checked whole.
            if (holds && routine_count == 1 && !o.member.empty())
                read_whole(o.view, path + "(" + o.member + ")", reread);
            if (objects == 1 || (holds && routine_count == 1)) {
                routine = std::move(o);
            } else if (routine_count == 0) {
                routine.reset();
            }
        },
        verdict.error, module_symbols(facts, options));
    if (verdict.error.empty()) verdict.error = reread;
    if (!verdict.error.empty()) return verdict;
    if (objects == 1 && routine->member.empty() && routine->view.linked()) {
        return check_module(routine->view, path, facts, options);
    }
    if (options.callers) {
        verdict.error = path + " is no linked module: --callers walks the system calls of a shared object or a program";
        return verdict;
    }
    if (!shadows.empty() && routine_count == 0) {
        verdict.broken = capped(std::move(shadows));
        return verdict;
    }
    if (routine_count != 1) {
        verdict.broken.push_back({Rule::routine_symbol, std::to_string(routine_count) + " objects of " + path +
                                                            " define " + facts.symbol + " or hold " + facts.section +
                                                            ", not exactly one" +
                                                            (routines.empty() ? "" : ":" + routines)});
        return verdict;
    }
    verdict = check_routine(routine->view, path, routine->member, facts, options);
    verdict.broken.insert(verdict.broken.begin(), shadows.begin(), shadows.end());
    // An archive's index is held to the object checked, the routine symbol's
    // rule first among the contract's.
    if (!routine->member.empty() && verdict.error.empty()) {
        const std::vector<Violation> index = index_violations(sent, routine->member, path, facts);
        verdict.broken.insert(verdict.broken.begin(), index.begin(), index.end());
    }
    verdict.broken = capped(std::move(verdict.broken));
    return verdict;
}

}  // namespace

Verdict check_object(const std::string& path, const RoutineFacts& facts, const VerifyOptions& options) {
    const Work before = work_done();
    Verdict verdict = check_file(path, facts, options);
    verdict.work = work_done() - before;
    return verdict;
}

}  // namespace syscall_ret::verify
