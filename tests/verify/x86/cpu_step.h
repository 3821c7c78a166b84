/* SPDX-License-Identifier: MIT */
// Runs one x86-64 instruction on this machine's CPU, in a traced child
// process, and reads back what it did.
#ifndef TESTS_VERIFY_X86_CPU_STEP_H
#define TESTS_VERIFY_X86_CPU_STEP_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tests/verify/x86/concrete_step.h"

namespace syscall_ret::verify::x86 {

// Where the tests place the code and the memory window: far from anything a
// process maps by itself (its program near 0x555555554000, its libraries and
// stack near 0x7f0000000000), and on pages of their own.
inline constexpr std::uint64_t kCodeAddress = 0x10000000000;
inline constexpr std::uint64_t kWindowAddress = 0x20000000000;

// Executes the first instruction of `code` on this CPU, starting from `before`
// (every general-purpose register, rip and the arithmetic flags CF PF AF ZF SF
// OF as given; `code` placed at before.rip) with `memory` mapped at
// memory.base (read-write) and nothing else of the test's own mapped where
// the instruction could reach it. Returns the state after that one
// instruction, the memory window's bytes after it, and the signal (SIGSEGV,
// SIGILL, SIGBUS, ...) if the instruction faulted instead of completing (then
// the state is the one at the fault). Sets error on a harness failure (not on
// a fault of the instruction).
//
// What a caller may rely on besides:
// - after.state.flags holds the arithmetic flags only; after.undefined_flags
//   is 0 (the CPU does not tell which flags it left undefined).
// - The pages that hold the code and the window are the only memory mapped
//   below the top of the default address space; the rest of their pages
//   reads as zero, the code pages are not writable. Above that top only the
//   kernel's fixed vsyscall page remains, where the kernel has one.
// - fs and gs have base 0: a segment prefix addresses what no prefix does.
// - A system-call instruction is never run: it is a harness failure.
// - The code pages and the window pages must be apart, below 0x7ffffffff000,
//   and free in the test process (MAP_FIXED_NOREPLACE); else a harness
//   failure. An empty window maps nothing.
// - The step runs with the trap flag set, as single-stepping does: pushf
//   stores it, and after mov ss the next instruction runs too.
bool cpu_step(const std::vector<std::uint8_t>& code, const ConcreteState& before, const MemoryWindow& memory,
              ConcreteStep& after, std::string& error);

// cpu_step for many instructions in one traced child, which costs a fork and
// the child's layout only when the code's or the window's pages change; each
// step promises what cpu_step does. The child belongs to the thread that made
// the stepper's first step: only that thread may step it.
class CpuStepper {
public:
    CpuStepper();
    ~CpuStepper();
    CpuStepper(const CpuStepper&) = delete;
    CpuStepper& operator=(const CpuStepper&) = delete;

    bool step(const std::vector<std::uint8_t>& code, const ConcreteState& before, const MemoryWindow& memory,
              ConcreteStep& after, std::string& error);

private:
    struct Child;
    std::unique_ptr<Child> child_;
};

}  // namespace syscall_ret::verify::x86

#endif
