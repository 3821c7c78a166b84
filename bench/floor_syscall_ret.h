/* SPDX-License-Identifier: MIT */
/* The hand-written floor the routine is measured against. */
#ifndef BENCH_FLOOR_SYSCALL_RET_H
#define BENCH_FLOOR_SYSCALL_RET_H

#include "base/declarations.h"

SYSCALL_RET_BEGIN_C_DECLS

/* Translates exactly as __syscall_ret does, in the fewest instructions. */
SYSCALL_RET_HIDDEN long floor_syscall_ret(unsigned long raw) SYSCALL_RET_NOEXCEPT;

SYSCALL_RET_END_C_DECLS

#endif
