/* SPDX-License-Identifier: MIT */
/* A program that supplies its own __errno_location, as a thread library
 * does: the library's wrapper must store its error number here. */
#include <errno.h>
#include <stdio.h>

long consumer_close(int fd, int *error);

static _Thread_local int program_errno;

int *__errno_location(void);

int *__errno_location(void) { return &program_errno; }

int main(void) {
    int error = 0;
    if (consumer_close(-1, &error) != -1 || error != EBADF || program_errno != EBADF) {
        fprintf(stderr, "consumer_close(-1): the library read %d, the program's slot holds %d\n", error, program_errno);
        return 1;
    }
    return 0;
}
