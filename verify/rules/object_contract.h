/* SPDX-License-Identifier: MIT */
// What the routine's object must show the linker, the loader and the
// unwinder, whoever compiled it and with whatever flags: one hidden function
// in one section of its own, every other section one the contract knows, no
// global but the routine, no section group, no data, no C++ runtime, nothing
// to relocate but its calls of the errno accessor, its unwind tables and its
// debugging information, a stack note that keeps the stack non-executable,
// no property but the control-flow protection marks, and an endbr64 where
// IBT promises one. Its unwind tables are checked against the code as the
// explorer runs it (unwind_tables.h).
#ifndef VERIFY_RULES_OBJECT_CONTRACT_H
#define VERIFY_RULES_OBJECT_CONTRACT_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "verify/elf/elf_view.h"
#include "verify/report/violation.h"
#include "verify/rules/routine_facts.h"

namespace syscall_ret::verify {

// Every rule the object `elf` breaks for the routine `facts` describe; empty
// when it keeps them all. With `x86_features`, the GNU_PROPERTY_X86_FEATURE_1_AND
// marks (IBT, SHSTK) the build asked for, the object must carry exactly
// those; without, any of them.
std::vector<Violation> object_contract_violations(const ElfView& elf, const RoutineFacts& facts,
                                                  std::optional<std::uint32_t> x86_features = std::nullopt);

}  // namespace syscall_ret::verify

#endif
