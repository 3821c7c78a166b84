/* SPDX-License-Identifier: MIT */
/* The platform's accessor of the calling thread's errno. */
#ifndef PLATFORM_ERRNO_ERRNO_LOCATION_H
#define PLATFORM_ERRNO_ERRNO_LOCATION_H

#include "base/declarations.h"

SYSCALL_RET_BEGIN_C_DECLS

/* Returns the address of the calling thread's errno: valid and writable for
 * as long as the thread lives, and different for every thread. */
SYSCALL_RET_HIDDEN int *___errno_location(void) SYSCALL_RET_NOEXCEPT;

SYSCALL_RET_END_C_DECLS

#endif
