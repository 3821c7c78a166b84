/* SPDX-License-Identifier: MIT */
// What the object is, and that every reader reads it alike: an x86-64 ELF
// object of the System V or GNU OS ABI (not a linked module), whose headers,
// string tables, section links and flags, table entries, symbol table and
// unwind records are each of the one form that libelf, libdw and every
// linker read the same way. Read from the file's bytes as they are
// (elf_image.h): where a linker would read a table otherwise than libelf, or
// refuse what another links, the object is refused, and the other rules,
// which read it through libelf and libdw, are not held to it.
#ifndef VERIFY_RULES_WELL_FORMED_H
#define VERIFY_RULES_WELL_FORMED_H

#include <vector>

#include "verify/elf/elf_view.h"
#include "verify/report/violation.h"

namespace syscall_ret::verify {

// Each of those rules `elf` breaks; empty when it keeps them all.
std::vector<Violation> well_formed_violations(const ElfView& elf);

}  // namespace syscall_ret::verify

#endif
