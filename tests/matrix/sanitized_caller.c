/* SPDX-License-Identifier: MIT */
/* A program of a library built with clang's integer sanitizer: sets the errno
 * slot to its first argument, passes each further argument, a raw result,
 * through the routine, and prints the result and the slot, one line each. A
 * sanitizer report aborts it (-fno-sanitize-recover). */
#include <stdio.h>
#include <stdlib.h>

#include "syscall/syscall.h"

static int slot;

SYSCALL_RET_HIDDEN int *___errno_location(void);
int *___errno_location(void) { return &slot; }

int main(int argc, char **argv) {
    if (argc < 2) return 2;
    const int untouched = (int)strtol(argv[1], NULL, 0);
    for (int i = 2; i < argc; ++i) {
        slot = untouched;
        const long result = __syscall_ret(strtoul(argv[i], NULL, 0));
        printf("%ld %d\n", result, slot);
    }
    return 0;
}
