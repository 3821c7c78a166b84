/* SPDX-License-Identifier: MIT */
// What a debugger, profiler or backtrace reads about the routine from its
// debugging information, where the object carries some (none is required),
// checked against the code, read with libdw once relocated
// (debug_relocations.h): every function it describes in the routine's
// section is named after the routine, the routine's parameter is in rdi at
// its entry wherever the information places it there, and every address of
// the line table lies inside the routine's section.
#ifndef VERIFY_RULES_DEBUG_INFO_H
#define VERIFY_RULES_DEBUG_INFO_H

#include <vector>

#include "verify/elf/elf_view.h"
#include "verify/report/violation.h"
#include "verify/rules/routine_facts.h"

namespace syscall_ret::verify {

std::vector<Violation> debug_info_violations(const ElfView& elf, const RoutineFacts& facts);

}  // namespace syscall_ret::verify

#endif
