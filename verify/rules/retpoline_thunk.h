/* SPDX-License-Identifier: MIT */
// clang's -mretpoline thunk, which it adds to every object whether the code
// calls it or not: where an object holds it unused, exactly as clang writes
// it, the rules let it be.
#ifndef VERIFY_RULES_RETPOLINE_THUNK_H
#define VERIFY_RULES_RETPOLINE_THUNK_H

#include <cstddef>

#include "verify/elf/elf_view.h"

namespace syscall_ret::verify {

constexpr char kRetpolineThunk[] = "__llvm_retpoline_r11";

// The index of the thunk's section where `elf` holds it unused, 0 where it
// does not: its bytes exactly, its one symbol the weak hidden function
// signing the COMDAT group that holds the section alone, nothing relocated
// inside it, and nothing loaded referring to it but one R_X86_64_PC32 of
// .eh_frame (its FDE, under -fasynchronous-unwind-tables); the debugging
// information (-g) and .debug_frame describe it as they may.
std::size_t unused_retpoline_thunk(const ElfView& elf);

// Whether the relocation `r` of `elf` refers into the section `thunk` (0:
// none), by its symbol or the section's.
bool refers_to_thunk(const ElfView& elf, const ElfRelocation& r, std::size_t thunk);

}  // namespace syscall_ret::verify

#endif
