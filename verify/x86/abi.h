/* SPDX-License-Identifier: MIT */
// The x86-64 psABI's facts the verifier holds code to: which registers a
// call keeps, the red zone, the stack's alignment at a call, and DWARF's
// numbers of the registers and the encoding of unwind tables' pointers.
#ifndef VERIFY_X86_ABI_H
#define VERIFY_X86_ABI_H

#include <dwarf.h>

#include <cstdint>

#include "verify/x86/registers.h"

namespace syscall_ret::verify::x86 {

inline constexpr Register kCalleeSaved[] = {kRbx, kRbp, kR12, kR13, kR14, kR15};
inline constexpr Register kCallerSaved[] = {kRax, kRcx, kRdx, kRsi, kRdi, kR8, kR9, kR10, kR11};

// What a signal handler leaves alone below the stack pointer.
inline constexpr std::int64_t kRedZone = 128;
// The stack pointer at a call is a multiple of this; on entry, 8 more.
inline constexpr std::int64_t kCallAlignment = 16;

// DWARF's numbers of the registers: 0-7 are rax, rdx, rcx, rbx, rsi, rdi,
// rbp, rsp; 8-15 are r8-r15; 16 is the return address.
inline constexpr int kDwarfReturnColumn = 16;
inline constexpr Register kByDwarfNumber[16] = {kRax, kRdx, kRcx, kRbx, kRsi, kRdi, kRbp, kRsp,
                                                kR8,  kR9,  kR10, kR11, kR12, kR13, kR14, kR15};

// The encoding of an FDE's pointers every x86-64 compiler writes in its
// CIE: pc-relative, signed 32 bits.
inline constexpr std::uint8_t kFdePointerEncoding = DW_EH_PE_pcrel | DW_EH_PE_sdata4;

constexpr int dwarf_number(Register r) {
    for (int n = 0; n < 16; ++n) {
        if (kByDwarfNumber[n] == r) return n;
    }
    return -1;
}

}  // namespace syscall_ret::verify::x86

#endif
