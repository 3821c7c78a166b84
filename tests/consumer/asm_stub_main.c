/* SPDX-License-Identifier: MIT */
/* Calls the README's assembly stubs: a close that fails and one that
 * succeeds, and a vfork whose child exits at once. */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/declarations.h"

long sys_close(int fd);
__attribute__((returns_twice)) long sys_vfork(void);
SYSCALL_RET_HIDDEN int *___errno_location(void);

enum { kUntouched = 0x5A5A5A5A, kChildStatus = 7 };

int main(void) {
    int *const slot = ___errno_location();
    *slot = kUntouched;
    long result = sys_close(-1);
    if (result != -1 || *slot != EBADF) {
        fprintf(stderr, "sys_close(-1): result %ld, errno %d\n", result, *slot);
        return 1;
    }
    const int fd = open("/dev/null", O_RDONLY);
    *slot = kUntouched;
    result = sys_close(fd);
    if (fd < 0 || result != 0 || *slot != kUntouched) {
        fprintf(stderr, "sys_close(%d): result %ld, errno %d\n", fd, result, *slot);
        return 1;
    }
    /* The child shares this stack until it exits: the parent's return from
     * the stub must still find its own return address. */
    const long pid = sys_vfork();
    if (pid == 0) _exit(kChildStatus);
    int status = 0;
    if (pid < 0 || waitpid((pid_t)pid, &status, 0) != pid || !WIFEXITED(status) ||
        WEXITSTATUS(status) != kChildStatus || *slot != kUntouched) {
        fprintf(stderr, "sys_vfork: result %ld, child status %#x, errno %d\n", pid, (unsigned)status, *slot);
        return 1;
    }
    return 0;
}
