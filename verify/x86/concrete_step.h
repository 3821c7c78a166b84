/* SPDX-License-Identifier: MIT */
// The model's own semantics on concrete values: what the CPU comparison sets
// against one instruction run on the CPU.
#ifndef VERIFY_X86_CONCRETE_STEP_H
#define VERIFY_X86_CONCRETE_STEP_H

#include <cstdint>
#include <string>
#include <vector>

#include "verify/x86/state.h"

namespace syscall_ret::verify::x86 {

// Evaluates the first instruction of `code`, placed at before.rip, with the
// model's own semantics and every input concrete: the state after it, the
// memory window after it, the signal of an access outside the window (the
// state then as before it), and the flags it leaves undefined. Sets `error` for a
// form the model does not accept.
bool concrete_step(const std::vector<std::uint8_t>& code, const ConcreteState& before, const MemoryWindow& memory,
                   ConcreteStep& after, std::string& error);

}  // namespace syscall_ret::verify::x86

#endif
