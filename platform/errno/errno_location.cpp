// SPDX-License-Identifier: MIT
#include "platform/errno/errno_location.h"

#include "base/compiler.h"

namespace {
// Starts at zero in each thread; thread_local keeps one thread's failure from overwriting
// another's error number.
thread_local int errno_slot;
}

SYSCALL_RET_BEGIN_C_DECLS

SYSCALL_RET_SECTION(___errno_location) int *___errno_location(void) SYSCALL_RET_NOEXCEPT { return &errno_slot; }

SYSCALL_RET_END_C_DECLS
