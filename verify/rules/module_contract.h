/* SPDX-License-Identifier: MIT */
// What a linked module (a shared object, an executable, a static-pie) must
// show of the routine it holds: found by its symbol table, or by the debug
// file its build-id names when it is stripped; not exported; its calls of
// the accessor bound to the module's own definition; its segment loaded
// executable and not writable, as the file holds its bytes; no dynamic
// relocation over an instruction the proof runs (TextRelocationCheck); an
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

// Every rule of a linked module `module` broken by the routine `routine`.
std::vector<Violation> module_contract_violations(const ElfView& module, const ModuleRoutine& routine,
                                                  const RoutineFacts& facts);

// Watches every instruction the proof runs in a module loaded at `base`: no
// dynamic relocation may write one of its bytes, or the loader would change
// the code the proof saw. Text relocations elsewhere in the module's code
// are the library's own.
class TextRelocationCheck : public Observer {
public:
    TextRelocationCheck(const ElfView& module, std::uint64_t base);

    void step(Path& p, const x86::Instruction& insn) override;

    std::vector<Violation> violations() const { return violations_; }

private:
    const ElfView& module_;
    std::uint64_t base_;
    std::vector<const ElfRelocation*> relocations_;  // those the loader applies
    std::set<const ElfRelocation*> reported_;
    std::vector<Violation> violations_;
};

}  // namespace syscall_ret::verify

#endif
