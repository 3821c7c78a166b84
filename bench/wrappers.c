/* SPDX-License-Identifier: MIT */
#include "bench/wrappers.h"

#include "syscall/syscall.h"

/* A tail jump into the routine. */
long long_wrapper(unsigned long raw) { return __syscall_ret(raw); }

/* The routine's long made int: GCC calls the routine and returns after it;
 * clang jumps into it, the int being the low half of the same register. */
int int_wrapper(unsigned long raw) { return (int)__syscall_ret(raw); }
