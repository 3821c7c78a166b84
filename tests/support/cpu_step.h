// Runs one x86-64 instruction on this machine's CPU, in a traced child
// process, and reads back what it did.
#ifndef TESTS_SUPPORT_CPU_STEP_H
#define TESTS_SUPPORT_CPU_STEP_H

#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/x86_state.h"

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
bool cpu_step(const std::vector<std::uint8_t>& code, const X86State& before, const X86Memory& memory, X86Step& after,
              std::string& error);

#endif
