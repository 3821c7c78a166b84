// SPDX-License-Identifier: MIT
#include "verify/verify_routine.h"

#include <elf.h>

#include <algorithm>
#include <cctype>

#include "verify/elf_view.h"
#include "verify/object_contract.h"
#include "verify/routine_code.h"

namespace syscall_ret::verify {

namespace {

// Whether an object is the routine's: it defines the symbol or holds the section.
bool holds_routine(const ElfView& elf, const RoutineFacts& facts) {
    for (const ElfSymbol& s : elf.symbols) {
        // An archive member that only calls the routine also lists the symbol, but with SHN_UNDEF,
        // because its definition lies elsewhere. Such a member must not count as a second holder.
        if (s.name == facts.symbol && s.section_index != SHN_UNDEF) return true;
    }
    // Holding the section is enough even where the symbol is not defined, so a stray copy of the
    // section in another object raises the count in verify_routine().
    return elf.section_named(facts.section) != nullptr;
}

// A link takes an archive's objects by the archive's index: it must send
// the routine's symbol to the object that defines it, and to no other.
void index_sends_to(const std::vector<ElfObject>& objects, const ElfObject& routine, const std::string& path,
                    const RoutineFacts& facts, std::vector<std::string>& broken) {
    std::string others;
    bool named = false;
    for (const ElfObject& o : objects) {
        if (std::find(o.index_names.begin(), o.index_names.end(), facts.symbol) == o.index_names.end()) continue;
        // Identity is by address, so `routine` must be an element of `objects` itself and not a
        // copy; with a copy, the defining object would land in `others`.
        if (&o == &routine) {
            named = true;
        } else {
            others += " " + o.member;
        }
    }
    const std::string rule = std::string(contract::kRoutineSymbol) + ": the index of " + path;
    // The two rules are independent: an index that names only a wrong member breaks both, and each
    // gets its own message.
    if (!others.empty()) {
        broken.push_back(rule + " sends " + facts.symbol + " to" + others + ", not to " + routine.member +
                         " that defines it");
    }
    if (!named) {
        broken.push_back(rule + " does not send " + facts.symbol + " to " + routine.member +
                         ": a link does not take it from the archive");
    }
}

}  // namespace

std::optional<std::string> compiler_named(const std::string& name) {
    std::string lower = name;
    // The lambda takes unsigned char because std::tolower is undefined for negative values other
    // than EOF, which a plain char can hold.
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    if (lower == "gcc" || lower == "gnu") return "gcc";
    if (lower == "clang") return "clang";
    // A compiler command, as a Makefile's $(CXX) names it: g++-14, /usr/bin/clang++-19.
    const std::string command = lower.substr(lower.rfind('/') + 1);
    // rfind(prefix, 0) can match only at position 0, so this is a starts-with test: "g++-14"
    // passes, while a cross compiler such as "x86_64-linux-gnu-g++" gives none. For a name without
    // a slash, the rfind('/') above returns npos, and npos + 1 wraps to 0, which keeps the whole
    // name.
    if (command.rfind("g++", 0) == 0 || command.rfind("gcc", 0) == 0) return "gcc";
    if (command.rfind("clang", 0) == 0) return "clang";
    return std::nullopt;
}

Verdict verify_routine(const std::string& path, const RoutineFacts& facts, const VerifyOptions& options) {
    Verdict verdict;
    verdict.object = path;
    std::vector<ElfObject> objects = read_elf_objects(path, verdict.error);
    if (!verdict.error.empty()) return verdict;
    // These pointers lead into `objects`, which must not grow or shrink from here on;
    // index_sends_to() also compares by these addresses.
    std::vector<ElfObject*> routines;
    for (ElfObject& o : objects) {
        if (holds_routine(o.view, facts)) routines.push_back(&o);
    }
    // None and several are both a broken rule and not an error: the file was read, but there is no
    // single object to check further.
    if (routines.size() != 1) {
        std::string names;
        for (const ElfObject* o : routines) names += " " + o->member;
        verdict.broken.push_back(std::string(contract::kRoutineSymbol) + ": " + std::to_string(routines.size()) +
                                 " objects of " + path + " define " + facts.symbol + " or hold " + facts.section +
                                 ", not exactly one" + (names.empty() ? "" : ":" + names));
        return verdict;
    }
    const ElfView& elf = routines.front()->view;
    if (!routines.front()->member.empty()) {
        verdict.object += "(" + routines.front()->member + ")";
        index_sends_to(objects, *routines.front(), path, facts, verdict.broken);
    }

    if (options.ceilings) {
        // The compiler the build names; the object's .comment where it names none.
        std::string error;
        std::optional<std::string> compiler;
        if (options.compiler) {
            // A compiler the caller names but compiler_named() does not know ends the check; it
            // does not fall back to the object's .comment, which could apply another compiler's
            // ceilings.
            compiler = compiler_named(*options.compiler);
            if (!compiler) {
                verdict.error = path + ": no ceilings are known for the compiler " + *options.compiler;
                return verdict;
            }
        } else {
            compiler = compiler_of(elf, error);
            if (!compiler) {
                verdict.error = path + ": " + error + ": the ceilings need the compiler that made it named";
                return verdict;
            }
        }
        verdict.compiler = *compiler;
        verdict.ceilings = promised_ceilings(facts, *compiler, elf, error);
        if (!verdict.ceilings) {
            verdict.error = path + ": " + error;
            return verdict;
        }
    }

    // Contract violations are collected without stopping, so a single run reports them together
    // with those of the proof.
    const std::vector<std::string> violations = object_contract_violations(elf, facts, options.x86_features);
    verdict.broken.insert(verdict.broken.end(), violations.begin(), violations.end());
    std::string error;
    const RoutineCode code = routine_code(elf, facts, error);
    // Code that cannot be extracted counts as a broken rule of the proof, and the contract
    // violations gathered above stay in the verdict.
    if (!error.empty()) {
        verdict.broken.push_back(std::string(kTranslationProof) + ": " + error);
        return verdict;
    }
    // With options.ceilings off, verdict.ceilings is still empty here, and the proof gets no
    // ceilings.
    Proof proof = prove_translation(code, facts, verdict.ceilings);
    for (const std::string& v : proof.violations) verdict.broken.push_back(std::string(kTranslationProof) + ": " + v);
    // The success paths first, each kind in the order the proof found them
    // (by hand: libstdc++ 12's std::stable_sort is deprecated to clang 19).
    for (const bool failure : {false, true}) {
        // Two passes make a stable partition: paths found as failure F, success S1, success S2
        // come out as S1, S2, F. Each path matches in one pass only, so it is moved once.
        for (ProvedPath& p : proof.paths) {
            if (p.failure == failure) verdict.paths.push_back(std::move(p));
        }
    }
    // A proof over no paths would otherwise raise no violation, so at least one path of each kind
    // is required; an empty list breaks both this rule and the next.
    if (std::none_of(verdict.paths.begin(), verdict.paths.end(), [](const ProvedPath& p) { return !p.failure; })) {
        verdict.broken.push_back(std::string(kTranslationProof) + ": no path returns a success");
    }
    if (std::none_of(verdict.paths.begin(), verdict.paths.end(), [](const ProvedPath& p) { return p.failure; })) {
        verdict.broken.push_back(std::string(kTranslationProof) + ": no path stores an error number");
    }
    return verdict;
}

}  // namespace syscall_ret::verify
