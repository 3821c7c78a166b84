/* System-call wrappers written as the library's own are: each issues one
 * system call and hands the raw result to __syscall_ret, so each returns -1
 * with errno set on failure, and the kernel's result otherwise. */
#ifndef EXAMPLES_WRAPPERS_H
#define EXAMPLES_WRAPPERS_H

#include "base/compiler.h"

BEGIN_C_DECLS

long sys_getpid(void) NOEXCEPT;
long sys_close(int fd) NOEXCEPT;
long sys_openat(int dirfd, const char *path, int flags, unsigned mode) NOEXCEPT;
long sys_write(int fd, const void *buffer, unsigned long count) NOEXCEPT;
long sys_kill(int pid, int signal) NOEXCEPT;
long sys_lseek(int fd, long offset, int whence) NOEXCEPT;
long sys_fcntl(int fd, int command, long argument) NOEXCEPT;
/* Any system call without arguments, by number. */
long sys_call0(long number) NOEXCEPT;

END_C_DECLS

#endif
