/* SPDX-License-Identifier: MIT */
/* A program of the README's header-only library: this file defines the
 * accessor, header_only_other.c calls the routine too. */
#define MYLIB_MAIN
#include <errno.h>
#include <stdio.h>

#include "mylib.h"

long other_close(int fd);

int main(void) {
    mylib_errno = 0;
    if (mylib_close(-1) != -1 || mylib_errno != EBADF) {
        fprintf(stderr, "mylib_close(-1): errno %d\n", mylib_errno);
        return 1;
    }
    mylib_errno = 0;
    if (other_close(-1) != -1 || mylib_errno != EBADF) {
        fprintf(stderr, "other_close(-1): errno %d\n", mylib_errno);
        return 1;
    }
    return 0;
}
