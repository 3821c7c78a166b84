/* SPDX-License-Identifier: MIT */
// Intermediate code: what a compiler run with -flto puts where machine code
// belongs, for the linker's plugin to optimize and compile at link time.
// GCC writes its bytecode to .gnu.lto_* sections (beside the machine code
// with -ffat-lto-objects, in its place without), clang writes an LLVM
// bitcode file, or embeds bitcode in .llvmbc or .llvm.lto. A link with the
// plugin links that code, not the machine code the proof saw; a plugin runs
// in every ordinary gcc link and in every lld link, -flto or not.
#ifndef VERIFY_RULES_INTERMEDIATE_CODE_H
#define VERIFY_RULES_INTERMEDIATE_CODE_H

#include <string>
#include <string_view>
#include <vector>

#include "verify/elf/elf_view.h"
#include "verify/report/violation.h"
#include "verify/rules/routine_facts.h"

namespace syscall_ret::verify {

// Whether a section of that name holds intermediate code or its debugging
// information.
bool intermediate_section(std::string_view name);

// Whether the object holds intermediate code and no machine code at all:
// what a library built with -flto makes of the routine's source.
bool intermediate_code_only(const ElfView& elf);

// The intermediate code of an object other than the routine's that may
// stand for the routine in a link: the archive index names the routine in
// it, its own symbol table of intermediate code defines it (GCC's LTO
// symbol table, a bitcode file's), or it holds no machine code and neither
// an index nor a table of its own says what it defines. Empty when there is
// none. The routine's own object is held to the contract's rule.
std::vector<Violation> intermediate_code_violations(const ElfObject& object, const std::string& file,
                                                    const RoutineFacts& facts);

}  // namespace syscall_ret::verify

#endif
