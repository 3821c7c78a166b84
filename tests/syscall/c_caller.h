/* SPDX-License-Identifier: MIT */
/* Entry points of the C caller, for the C++ test that drives it. */
#ifndef TESTS_SYSCALL_C_CALLER_H
#define TESTS_SYSCALL_C_CALLER_H

#include "base/declarations.h"

SYSCALL_RET_BEGIN_C_DECLS

long c_caller_translate(unsigned long raw) SYSCALL_RET_NOEXCEPT;
int c_caller_errno(void) SYSCALL_RET_NOEXCEPT;
void c_caller_set_errno(int value) SYSCALL_RET_NOEXCEPT;

SYSCALL_RET_END_C_DECLS

#endif
