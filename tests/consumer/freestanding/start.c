/* SPDX-License-Identifier: MIT */
/* A program's own start, with no C library: closes a descriptor that is not
 * open through the routine, and exits 0 when the result is -1 with EBADF. */
#include "linux_numbers.h"
#include "syscall/syscall.h"

static int module_errno;

SYSCALL_RET_HIDDEN int *___errno_location(void);
int *___errno_location(void) { return &module_errno; }

static unsigned long raw_syscall1(long number, long a) {
    unsigned long raw;
    __asm__ volatile("syscall" : "=a"(raw) : "a"(number), "D"(a) : "rcx", "r11", "memory");
    return raw;
}

__attribute__((noreturn)) void _start(void) {
    module_errno = 0;
    const long result = __syscall_ret(raw_syscall1(NR_close, -1));
    raw_syscall1(NR_exit, result == -1 && module_errno == EBADF ? 0 : 1);
    __builtin_unreachable();
}
