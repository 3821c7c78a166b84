#include "examples/wrappers.h"

#include <sys/syscall.h>

#include "examples/raw_syscall.h"
#include "syscall/syscall.h"

BEGIN_C_DECLS

long sys_getpid(void) NOEXCEPT { return __syscall_ret(raw_syscall0(SYS_getpid)); }

long sys_close(int fd) NOEXCEPT { return __syscall_ret(raw_syscall1(SYS_close, fd)); }

long sys_openat(int dirfd, const char* path, int flags, unsigned mode) NOEXCEPT {
    return __syscall_ret(raw_syscall4(SYS_openat, dirfd, reinterpret_cast<long>(path), flags, mode));
}

long sys_write(int fd, const void* buffer, unsigned long count) NOEXCEPT {
    return __syscall_ret(raw_syscall3(SYS_write, fd, reinterpret_cast<long>(buffer), static_cast<long>(count)));
}

long sys_kill(int pid, int signal) NOEXCEPT { return __syscall_ret(raw_syscall2(SYS_kill, pid, signal)); }

long sys_lseek(int fd, long offset, int whence) NOEXCEPT {
    return __syscall_ret(raw_syscall3(SYS_lseek, fd, offset, whence));
}

long sys_fcntl(int fd, int command, long argument) NOEXCEPT {
    return __syscall_ret(raw_syscall3(SYS_fcntl, fd, command, argument));
}

long sys_call0(long number) NOEXCEPT { return __syscall_ret(raw_syscall0(number)); }

END_C_DECLS
