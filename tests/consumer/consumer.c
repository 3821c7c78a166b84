/* SPDX-License-Identifier: MIT */
/* The module's one export, a wrapper in the library's style. */
#include <sys/syscall.h>

#include "syscall/syscall.h"

SYSCALL_RET_HIDDEN int *___errno_location(void);

/* close(2) through the routine; *error receives the module's errno after
 * the call, since the loader cannot reach the module's errno itself. */
long consumer_close(int fd, int *error) {
    unsigned long raw;
    __asm__ volatile("syscall" : "=a"(raw) : "a"((long)SYS_close), "D"((long)fd) : "rcx", "r11", "memory");
    const long result = __syscall_ret(raw);
    *error = *___errno_location();
    return result;
}
