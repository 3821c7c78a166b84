// SPDX-License-Identifier: MIT
#include "examples/wrappers.h"

#include <sys/syscall.h>

#include "examples/raw_syscall.h"
#include "syscall/syscall.h"

// Each wrapper passes any arguments as longs to the raw_syscall function of matching arity and
// returns what __syscall_ret makes of the raw result; none touches errno itself.
SYSCALL_RET_BEGIN_C_DECLS

long sys_getpid(void) SYSCALL_RET_NOEXCEPT { return __syscall_ret(raw_syscall0(SYS_getpid)); }

long sys_close(int fd) SYSCALL_RET_NOEXCEPT { return __syscall_ret(raw_syscall1(SYS_close, fd)); }

long sys_openat(int dirfd, const char* path, int flags, unsigned mode) SYSCALL_RET_NOEXCEPT {
    return __syscall_ret(raw_syscall4(SYS_openat, dirfd, reinterpret_cast<long>(path), flags, mode));
}

long sys_write(int fd, const void* buffer, unsigned long count) SYSCALL_RET_NOEXCEPT {
    // The cast keeps the count's bits, so the kernel reads back the same unsigned value.
    return __syscall_ret(raw_syscall3(SYS_write, fd, reinterpret_cast<long>(buffer), static_cast<long>(count)));
}

long sys_kill(int pid, int signal) SYSCALL_RET_NOEXCEPT { return __syscall_ret(raw_syscall2(SYS_kill, pid, signal)); }

long sys_lseek(int fd, long offset, int whence) SYSCALL_RET_NOEXCEPT {
    return __syscall_ret(raw_syscall3(SYS_lseek, fd, offset, whence));
}

// With F_GETOWN, a group owner 5000 comes back as -5000, below -4095, so it is returned unchanged
// as a success.
long sys_fcntl(int fd, int command, long argument) SYSCALL_RET_NOEXCEPT {
    return __syscall_ret(raw_syscall3(SYS_fcntl, fd, command, argument));
}

long sys_call0(long number) SYSCALL_RET_NOEXCEPT { return __syscall_ret(raw_syscall0(number)); }

SYSCALL_RET_END_C_DECLS
