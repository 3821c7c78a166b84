/* SPDX-License-Identifier: MIT */
// The model's own semantics on concrete values: what the CPU comparison sets
// against one instruction run on the CPU.
#ifndef TESTS_VERIFY_X86_CONCRETE_STEP_H
#define TESTS_VERIFY_X86_CONCRETE_STEP_H

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "verify/x86/registers.h"

namespace syscall_ret::verify::x86 {

// A concrete machine state around one instruction: what the CPU comparison
// sets up before it and reads back after it, and what the concrete step
// computes from the same start.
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

// Evaluates the first instruction of `code`, placed at before.rip, with the
// model's own semantics and every input concrete: the state after it, the
// memory window after it, the signal of an access outside the window (the
// state then as before it), and the flags it leaves undefined. Sets `error` for a
// form the model does not accept.
bool concrete_step(const std::vector<std::uint8_t>& code, const ConcreteState& before, const MemoryWindow& memory,
                   ConcreteStep& after, std::string& error);

}  // namespace syscall_ret::verify::x86

#endif
