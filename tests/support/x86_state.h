// A concrete x86-64 machine state around one instruction: what the CPU test
// sets up before it and reads back after it, and what the prover's model of
// the same instruction computes from the same start.
#ifndef TESTS_SUPPORT_X86_STATE_H
#define TESTS_SUPPORT_X86_STATE_H

#include <array>
#include <cstdint>
#include <vector>

// The general-purpose registers in their encoding order: rax, rcx, rdx, rbx,
// rsp, rbp, rsi, rdi, r8 … r15.
using X86Registers = std::array<std::uint64_t, 16>;
enum X86Gpr : unsigned { kRax, kRcx, kRdx, kRbx, kRsp, kRbp, kRsi, kRdi, kR8, kR9, kR10, kR11, kR12, kR13, kR14, kR15 };

// The arithmetic status flags, as bits of X86State::flags; the model keeps
// kModelledFlags of them.
enum X86Flag : unsigned {
    kCarry = 1U << 0,
    kParity = 1U << 2,
    kAdjust = 1U << 4,
    kZero = 1U << 6,
    kSign = 1U << 7,
    kOverflow = 1U << 11
};
inline constexpr unsigned kModelledFlags = kCarry | kZero | kSign | kOverflow;
inline constexpr unsigned kArithmeticFlags = kCarry | kParity | kAdjust | kZero | kSign | kOverflow;

struct X86State {
    X86Registers gpr{};
    std::uint64_t rip = 0;
    unsigned flags = 0;  // RFLAGS bits, of which kModelledFlags are compared
};

// A window of memory at a fixed address: the stack, or data an operand names.
struct X86Memory {
    std::uint64_t base = 0;
    std::vector<std::uint8_t> bytes;
};

// After one instruction: the state, the memory window, and the signal the
// instruction raised instead of completing (0 when it completed).
struct X86Step {
    X86State state;
    X86Memory memory;
    int signal = 0;
    unsigned undefined_flags = 0;  // flags the architecture leaves undefined after it
};

// Where the tests place the code and the memory window: far from anything a
// process maps by itself (its program near 0x555555554000, its libraries and
// stack near 0x7f0000000000), and on pages of their own.
inline constexpr std::uint64_t kCodeAddress = 0x10000000000;
inline constexpr std::uint64_t kWindowAddress = 0x20000000000;

#endif
