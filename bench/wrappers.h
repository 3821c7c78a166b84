/* SPDX-License-Identifier: MIT */
/* Two system-call wrappers as a C library writes them, one returning long and
 * one int, for callgrind to count what each costs around the routine. */
#ifndef BENCH_WRAPPERS_H
#define BENCH_WRAPPERS_H

#include "base/declarations.h"

SYSCALL_RET_BEGIN_C_DECLS

/* __syscall_ret(raw), returned as long and as int. */
long long_wrapper(unsigned long raw) SYSCALL_RET_NOEXCEPT;
int int_wrapper(unsigned long raw) SYSCALL_RET_NOEXCEPT;

SYSCALL_RET_END_C_DECLS

#endif
