/* SPDX-License-Identifier: MIT */
// What the architecture does to the arithmetic flags, by instruction, as the
// flags-affected text of each instruction in the Intel SDM volume 2 states
// it; kept apart from the model, whose choices are checked against it.
#ifndef TESTS_VERIFY_X86_FLAGS_AFFECTED_H
#define TESTS_VERIFY_X86_FLAGS_AFFECTED_H

#include <optional>
#include <string>

namespace syscall_ret::verify::x86 {

struct FlagsAffected {
    unsigned written = 0;    // set or cleared by the result, as RFLAGS bits
    unsigned undefined = 0;  // left undefined
};

// The flags of the instruction `mnemonic` (as in an accepted form's name,
// without prefixes), of a shift by `count` after masking; none for an
// instruction the table does not know.
std::optional<FlagsAffected> flags_affected(const std::string& mnemonic, unsigned count);

}  // namespace syscall_ret::verify::x86

#endif
