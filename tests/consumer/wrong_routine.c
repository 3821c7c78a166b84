/* SPDX-License-Identifier: MIT */
/* A wrong routine for a library's archive: it takes every negative raw
   result, read as signed, for a failure. Its object keeps the contract; the
   proof names a raw result it translates wrong. No profiling hook (-pg,
   -finstrument-functions), no split-stack check and no stack canary
   (-fstack-protector-all) either: the one fault it shows is its translation. */
extern int *___errno_location(void) __attribute__((visibility("hidden")));

__attribute__((visibility("hidden"), section(".text.__syscall_ret"), no_instrument_function, no_split_stack,
               no_stack_protector)) long
__syscall_ret(unsigned long raw) {
    if ((long)raw < 0) {
        *___errno_location() = (int)-raw;
        return -1;
    }
    return (long)raw;
}
