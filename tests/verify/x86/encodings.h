/* SPDX-License-Identifier: MIT */
// The encodings of an accepted form that change what it does: each register
// operand over every register (the high-byte ones and r8-r15 included),
// immediates and displacements at their sign edges, shift counts over their
// whole range, and every addressing mode the form allows. They are encoded
// here from the architecture's opcode tables, apart from the decoder, which
// must take each for the form it was made for.
#ifndef TESTS_VERIFY_X86_ENCODINGS_H
#define TESTS_VERIFY_X86_ENCODINGS_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "verify/x86/registers.h"

namespace syscall_ret::verify::x86 {

// The address a memory operand names: base (a register, rip or none) +
// index * scale + displacement.
struct Address {
    enum Base { kRegister, kRip, kNone } base = kNone;
    Register base_reg = kRax;
    std::optional<Register> index;
    unsigned scale = 1;
    std::int64_t displacement = 0;
};

struct Encoding {
    std::vector<std::uint8_t> bytes;
    std::optional<Address> memory;  // the memory operand's address, if the form has one
    // Where it must run, when that matters: branches near the ends of the address space.
    std::optional<std::uint64_t> rip;
};

// The encodings of the accepted form named `form`; none for a name the
// generator does not know.
std::vector<Encoding> encodings_of(const std::string& form);

}  // namespace syscall_ret::verify::x86

#endif
