/* SPDX-License-Identifier: MIT */
/* System-call wrappers written as the library's own are: each issues one
 * system call and hands the raw result to __syscall_ret, so each returns -1
 * with errno set on failure, and the kernel's result otherwise. */
#ifndef EXAMPLES_WRAPPERS_H
#define EXAMPLES_WRAPPERS_H

#include "base/declarations.h"

SYSCALL_RET_BEGIN_C_DECLS

long sys_getpid(void) SYSCALL_RET_NOEXCEPT;
long sys_close(int fd) SYSCALL_RET_NOEXCEPT;
long sys_openat(int dirfd, const char *path, int flags, unsigned mode) SYSCALL_RET_NOEXCEPT;
long sys_write(int fd, const void *buffer, unsigned long count) SYSCALL_RET_NOEXCEPT;
long sys_kill(int pid, int signal) SYSCALL_RET_NOEXCEPT;
long sys_lseek(int fd, long offset, int whence) SYSCALL_RET_NOEXCEPT;
long sys_fcntl(int fd, int command, long argument) SYSCALL_RET_NOEXCEPT;
/* Any system call without arguments, by number. */
long sys_call0(long number) SYSCALL_RET_NOEXCEPT;

SYSCALL_RET_END_C_DECLS

#endif
