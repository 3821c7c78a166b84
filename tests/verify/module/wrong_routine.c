/* SPDX-License-Identifier: MIT */
/* A wrong routine, for a link-time optimized link: raw -4096 is taken for
   an error. */
int* ___errno_location(void) __attribute__((visibility("hidden")));

__attribute__((visibility("hidden"), noinline)) long __syscall_ret(unsigned long raw) {
    if (raw >= -4096UL) {
        *___errno_location() = -(int)raw;
        return -1;
    }
    return (long)raw;
}
