/* SPDX-License-Identifier: MIT */
/* A file of a library that has macros of its own, defined before or after it
 * includes the routine's header (LIBRARY_MACROS_FIRST). Compiled as C and as
 * C++; any clash is a redefinition warning, an error under -Werror. */
#ifdef LIBRARY_MACROS_FIRST
#include "library_macros.h"
#endif

#include "syscall/syscall.h"

#ifndef LIBRARY_MACROS_FIRST
#include "library_macros.h"
#endif

BEGIN_C_DECLS
HIDDEN NOINLINE long library_close_result(unsigned long raw) NOEXCEPT;
END_C_DECLS

long library_close_result(unsigned long raw) NOEXCEPT { return __syscall_ret(raw); }
