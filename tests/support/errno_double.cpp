// SPDX-License-Identifier: MIT
#include "tests/support/errno_double.h"

#include "platform/errno/errno_location.h"

namespace {
// Until a test redirects it, the accessor hands out a slot of its own, so a
// stray call is still counted and never writes through a null address.
thread_local int unclaimed_slot;
thread_local int* slot = &unclaimed_slot;
thread_local long call_count;
}  // namespace

void errno_double::redirect(int* target) noexcept {
    slot = target;
    call_count = 0;
}

long errno_double::calls() noexcept { return call_count; }

SYSCALL_RET_BEGIN_C_DECLS

int* ___errno_location(void) SYSCALL_RET_NOEXCEPT {
    ++call_count;
    return slot;
}

SYSCALL_RET_END_C_DECLS
