/* The hand-written floor the routine is measured against. */
#ifndef BENCH_FLOOR_SYSCALL_RET_H
#define BENCH_FLOOR_SYSCALL_RET_H

#include "base/compiler.h"

BEGIN_C_DECLS

/* Translates exactly as __syscall_ret does, in the fewest instructions. */
HIDDEN long floor_syscall_ret(unsigned long raw) NOEXCEPT;

END_C_DECLS

#endif
