// SPDX-License-Identifier: MIT
// Where the solvers' first large tables come from. z3 fills two of 8.5 MiB
// as it makes a context (its terms' and its printer's): 4,300 faults of
// 4 KiB pages, a fifth of a check of the routine's object. In huge pages,
// where the system gives them on request, they take a few.
#ifndef VERIFY_SYMBOLIC_SOLVER_HEAP_H
#define VERIFY_SYMBOLIC_SOLVER_HEAP_H

namespace syscall_ret::verify {

// Once a process, before its first solver context: tables of up to 32 MiB
// come from the heap, not each from a mapping of its own; the heap's top is
// grown by 20 MiB in huge pages, and kept when freed. Only the time of
// faulting them in changes.
void prepare_solver_heap();

}  // namespace syscall_ret::verify

#endif
