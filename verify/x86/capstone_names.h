/* SPDX-License-Identifier: MIT */
// The decoder's names for capstone's register and instruction ids, for the
// other readers of capstone's decoding in this layer.
#ifndef VERIFY_X86_CAPSTONE_NAMES_H
#define VERIFY_X86_CAPSTONE_NAMES_H

#include <optional>

#include "verify/x86/decoder.h"

namespace syscall_ret::verify::x86 {

struct RegisterPart {
    Register reg;
    unsigned bits;
    bool high_byte;
};
// The general-purpose register a capstone register id names a part of.
std::optional<RegisterPart> register_part_of(unsigned capstone_register);
// The condition of a capstone cmov, set or jcc instruction id.
std::optional<Condition> condition_of(unsigned capstone_instruction);

}  // namespace syscall_ret::verify::x86

#endif
