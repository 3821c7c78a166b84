/* SPDX-License-Identifier: MIT */
// A concrete x86-64 machine state around one instruction: what the CPU
// comparison sets up before it and reads back after it, and what the model's
// concrete step computes from the same start. The symbolic state of the
// explorer is SymbolicState (semantics.h).
#ifndef VERIFY_X86_STATE_H
#define VERIFY_X86_STATE_H

#include <array>
#include <cstdint>
#include <vector>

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

// The arithmetic status flags, as bits of ConcreteState::flags; the model
// keeps kModelledFlags of them.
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

struct ConcreteState {
    std::array<std::uint64_t, kRegisterCount> gpr{};  // by Register
    std::uint64_t rip = 0;
    unsigned flags = 0;  // RFLAGS bits, of which kModelledFlags are compared
};

// A window of memory at a fixed address: the stack, or data an operand names.
struct MemoryWindow {
    std::uint64_t base = 0;
    std::vector<std::uint8_t> bytes;
};

// After one instruction: the state, the memory window, and the signal the
// instruction raised instead of completing (0 when it completed).
struct ConcreteStep {
    ConcreteState state;
    MemoryWindow memory;
    int signal = 0;
    unsigned undefined_flags = 0;  // flags the architecture leaves undefined after it
};

}  // namespace syscall_ret::verify::x86

#endif
