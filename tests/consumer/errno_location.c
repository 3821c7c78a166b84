/* SPDX-License-Identifier: MIT */
/* The module's own errno accessor, as a library build supplies one. */
#include "base/declarations.h"

static _Thread_local int module_errno;

SYSCALL_RET_HIDDEN int *___errno_location(void) { return &module_errno; }
