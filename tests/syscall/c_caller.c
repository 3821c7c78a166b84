/* SPDX-License-Identifier: MIT */
/* A C caller of the routine: the header must serve C translation units. */
#include "tests/syscall/c_caller.h"

#include "platform/errno/errno_location.h"
#include "syscall/syscall.h"

long c_caller_translate(unsigned long raw) { return __syscall_ret(raw); }

int c_caller_errno(void) { return *___errno_location(); }

void c_caller_set_errno(int value) { *___errno_location() = value; }
