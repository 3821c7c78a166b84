/* SPDX-License-Identifier: MIT */
/* Loads the consumer's shared object and calls its wrapper for a failing and
 * a succeeding close. Exits 0 when both come out right. */
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

typedef long close_wrapper(int fd, int *error);

int main(int argc, char **argv) {
    if (argc != 2) return 2;
    void *module = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (module == NULL) {
        fprintf(stderr, "dlopen: %s\n", dlerror());
        return 1;
    }
    close_wrapper *consumer_close = (close_wrapper *)dlsym(module, "consumer_close");
    if (consumer_close == NULL) {
        fprintf(stderr, "dlsym: %s\n", dlerror());
        return 1;
    }

    int error = 0;
    const long failed = consumer_close(-1, &error);
    if (failed != -1 || error != EBADF) {
        fprintf(stderr, "close(-1): result %ld, errno %d\n", failed, error);
        return 1;
    }

    /* A success returns 0, really closes, and leaves the module's errno as it was. */
    const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    const long closed = consumer_close(fd, &error);
    if (fd < 0 || closed != 0 || error != EBADF || fcntl(fd, F_GETFD) != -1) {
        fprintf(stderr, "close(%d): result %ld, errno %d\n", fd, closed, error);
        return 1;
    }
    return 0;
}
