/* SPDX-License-Identifier: MIT */
/* Library-internal interface of the system-call layer. */
#ifndef SYSCALL_RET_SYSCALL_SYSCALL_H
#define SYSCALL_RET_SYSCALL_SYSCALL_H

#include "base/declarations.h"

SYSCALL_RET_BEGIN_C_DECLS

/* Turns the raw 64-bit result of a Linux system call into POSIX form.
 *
 * A raw result from 0xFFFFFFFFFFFFF001 to 0xFFFFFFFFFFFFFFFF (-4095 to -1) is
 * a failure: the error number, 1 to 4095, is stored in the calling thread's
 * errno and the result is -1. Any other raw result is returned bit for bit,
 * negative values included, and errno is left as it was. The result is -1
 * exactly when errno has just been written.
 *
 * Stateless and reentrant; any thread may call it at any time. */
SYSCALL_RET_HIDDEN long __syscall_ret(unsigned long raw) SYSCALL_RET_NOEXCEPT;

SYSCALL_RET_END_C_DECLS

#endif
