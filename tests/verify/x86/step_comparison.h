/* SPDX-License-Identifier: MIT */
// Where the model's step and the CPU's differ, field by field.
#ifndef TESTS_VERIFY_X86_STEP_COMPARISON_H
#define TESTS_VERIFY_X86_STEP_COMPARISON_H

#include <string>
#include <vector>

#include "tests/verify/x86/concrete_step.h"

namespace syscall_ret::verify::x86 {

// The names of the fields in which `model` and `cpu` differ: "signal",
// "rip", each register ("rax" .. "r15"), each flag of `compared_flags`
// ("CF", "PF", "AF", "ZF", "SF", "OF"), "memory base", "memory size" and
// each byte of the memory window ("memory +0x1f"); empty when they agree.
std::vector<std::string> step_differences(const ConcreteStep& model, const ConcreteStep& cpu, unsigned compared_flags);

}  // namespace syscall_ret::verify::x86

#endif
