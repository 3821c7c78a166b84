/* SPDX-License-Identifier: MIT */
// The x86-64 general-purpose registers and arithmetic flags, as the
// decoder names them and the semantics keep them.
#ifndef VERIFY_X86_REGISTERS_H
#define VERIFY_X86_REGISTERS_H

namespace syscall_ret::verify::x86 {

// The general-purpose registers in their encoding order.
enum Register : unsigned {
    kRax,
    kRcx,
    kRdx,
    kRbx,
    kRsp,
    kRbp,
    kRsi,
    kRdi,
    kR8,
    kR9,
    kR10,
    kR11,
    kR12,
    kR13,
    kR14,
    kR15
};
inline constexpr unsigned kRegisterCount = 16;
inline constexpr const char* kRegisterNames[kRegisterCount] = {"rax", "rcx", "rdx", "rbx", "rsp", "rbp", "rsi", "rdi",
                                                               "r8",  "r9",  "r10", "r11", "r12", "r13", "r14", "r15"};

// The arithmetic status flags, as bits of RFLAGS; the model keeps
// kModelledFlags of them.
enum Flag : unsigned {
    kCarry = 1U << 0,
    kParity = 1U << 2,
    kAdjust = 1U << 4,
    kZero = 1U << 6,
    kSign = 1U << 7,
    kOverflow = 1U << 11
};
inline constexpr unsigned kModelledFlags = kCarry | kZero | kSign | kOverflow;
inline constexpr unsigned kArithmeticFlags = kCarry | kParity | kAdjust | kZero | kSign | kOverflow;

}  // namespace syscall_ret::verify::x86

#endif
