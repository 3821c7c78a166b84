/* SPDX-License-Identifier: MIT */
/* Calls the README's C example wrapper for a descriptor that is not open. */
#include <errno.h>
#include <stdio.h>

#include "base/declarations.h"

long sys_close(int fd);
SYSCALL_RET_HIDDEN int *___errno_location(void);

int main(void) {
    const long result = sys_close(-1);
    if (result != -1 || *___errno_location() != EBADF) {
        fprintf(stderr, "sys_close(-1): result %ld, errno %d\n", result, *___errno_location());
        return 1;
    }
    return 0;
}
