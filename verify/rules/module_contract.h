/* SPDX-License-Identifier: MIT */
// What a linked module (a shared object, an executable, a static-pie) must
// show of the routine it holds: found by its symbol table, or by the debug
// file its build-id names when it is stripped; one copy, nothing exported
// at its addresses; its calls of the accessor bound to the module's own
// definition; loaded by the program headers as its section holds it,
// executable and not writable, no relocation over it (LoaderCheck); an
// endbr64 at its entry where the module claims IBT. Its code is proved in place (explorer.h) and its
// unwind entries found as the unwinder finds them (unwind_search_table.h).
#ifndef VERIFY_RULES_MODULE_CONTRACT_H
#define VERIFY_RULES_MODULE_CONTRACT_H

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "verify/elf/elf_view.h"
#include "verify/elf/loaded_image.h"
#include "verify/report/violation.h"
#include "verify/rules/routine_facts.h"
#include "verify/symbolic/explorer.h"

namespace syscall_ret::verify {

// The routine in a linked module, by the addresses its symbols give.
struct ModuleRoutine {
    std::uint64_t entry = 0;
    std::uint64_t size = 0;
    std::optional<std::uint64_t> accessor;  // the accessor's definition, where the module has one
};

// The routine as the symbol table of `symbols` (the module's own, or its
// debug file's) gives it; none, with the violation of module/routine set,
// when it names none, or several: not linked, collected by --gc-sections,
// inlined or folded away.
std::optional<ModuleRoutine> module_routine(const ElfView& symbols, const RoutineFacts& facts, Violation& missing);

// Every rule of a linked module `module`, loaded as `loaded`, broken by the
// routine `routine`; `marks`, the control-flow protection marks the build
// asked for, if it named them.
std::vector<Violation> module_contract_violations(const ElfView& module, const LoadedImage& loaded,
                                                  const ModuleRoutine& routine, const RoutineFacts& facts,
                                                  std::optional<std::uint32_t> marks);

// Watches every instruction the proof runs in a module loaded at `base`,
// and holds them and the routine's own bytes to the loader's image
// `loaded`: loaded as the section `text` holds them (module/loaded image),
// written by no relocation of any form the loader applies, dynamic or a
// static program's (module/text relocations), on pages executable and not
// writable once relocated (module/code segment). Text relocations
// elsewhere in the module's code are the library's own.
class LoaderCheck : public Observer {
public:
    LoaderCheck(const ElfView& module, const LoadedImage& loaded, const ElfSection& text, const ModuleRoutine& routine,
                const RoutineFacts& facts);

    void step(Path& p, const x86::Instruction& insn) override;

    // After the exploration: each rule's findings, at most kMostLoaderFindings.
    std::vector<Violation> violations() const;

private:
    struct Span {
        std::uint64_t begin, end;
        std::string what;  // the instruction, or the routine
    };
    const ElfView& module_;
    const LoadedImage& loaded_;
    const ElfSection& text_;
    std::vector<Span> spans_;
    std::set<std::uint64_t> run_;  // the instructions' addresses
};

// The most findings of each rule the loader's check reports.
constexpr std::size_t kMostLoaderFindings = 16;

}  // namespace syscall_ret::verify

#endif
