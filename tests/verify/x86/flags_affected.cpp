// SPDX-License-Identifier: MIT
#include "tests/verify/x86/flags_affected.h"

#include "verify/x86/registers.h"

namespace syscall_ret::verify::x86 {

namespace {

constexpr unsigned kAll = kCarry | kParity | kAdjust | kZero | kSign | kOverflow;

struct Entry {
    const char* mnemonic;
    FlagsAffected flags;
};

// "The OF, SF, ZF, AF, CF, and PF flags are set according to the result."
// AND, OR, XOR, TEST: "The OF and CF flags are cleared; the SF, ZF, and PF
// flags are set according to the result. The state of the AF flag is
// undefined." INC, DEC: "The CF flag is not affected." NEG: "The CF flag set
// to 0 if the source operand is 0; otherwise it is set to 1. The OF, SF, ZF,
// AF, and PF flags are set according to the result."
const Entry kEntries[] = {
    {"add", {kAll, 0}},
    {"sub", {kAll, 0}},
    {"cmp", {kAll, 0}},
    {"neg", {kAll, 0}},
    {"and", {kAll & ~kAdjust, kAdjust}},
    {"or", {kAll & ~kAdjust, kAdjust}},
    {"xor", {kAll & ~kAdjust, kAdjust}},
    {"test", {kAll & ~kAdjust, kAdjust}},
    {"inc", {kAll & ~kCarry, 0}},
    {"dec", {kAll & ~kCarry, 0}},
};

}  // namespace

std::optional<FlagsAffected> flags_affected(const std::string& mnemonic, unsigned count) {
    for (const Entry& e : kEntries) {
        if (mnemonic == e.mnemonic) return e.flags;
    }
    // SAL/SAR/SHL/SHR: "The CF flag contains the value of the last bit
    // shifted out of the destination operand ... The OF flag is affected only
    // for 1-bit shifts; otherwise, it is undefined. The SF, ZF, and PF flags
    // are set according to the result. If the count is 0, the flags are not
    // affected. For a non-zero count, the AF flag is undefined."
    if (mnemonic == "shl" || mnemonic == "shr" || mnemonic == "sar") {
        if (count == 0) return FlagsAffected{};
        if (count == 1) return FlagsAffected{kAll & ~kAdjust, kAdjust};
        return FlagsAffected{kCarry | kParity | kZero | kSign, kAdjust | kOverflow};
    }
    // MOV, LEA, NOT, CMOVcc, SETcc, Jcc, JMP, CALL, RET, PUSH, POP, LEAVE,
    // NOP, ENDBR64: "None".
    for (const char* none :
         {"mov", "movabs", "lea", "not", "jmp", "call", "ret", "push", "pop", "leave", "nop", "endbr64"}) {
        if (mnemonic == none) return FlagsAffected{};
    }
    for (const char* stem : {"cmov", "set", "j"}) {
        if (mnemonic.rfind(stem, 0) == 0) return FlagsAffected{};
    }
    return std::nullopt;
}

}  // namespace syscall_ret::verify::x86
