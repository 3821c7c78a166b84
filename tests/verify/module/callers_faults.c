/* SPDX-License-Identifier: MIT */
/* Wrappers a library's patch got wrong: an inlined wrapper that still
   translates by itself, an old "< 0" rule kept for one call, a result cast
   to unsigned int, an int-returning wrapper of a call whose results need 64
   bits. */
long __syscall_ret(unsigned long raw);
extern int* ___errno_location(void);

static inline long sys2(long n, long a, long b) {
    unsigned long r;
    __asm__ volatile("syscall" : "=a"(r) : "0"(n), "D"(a), "S"(b) : "rcx", "r11", "memory");
    return (long)r;
}

void* lib_mmap(void* address, unsigned long length) {
    unsigned long r = (unsigned long)sys2(9, (long)address, (long)length);
    if (r > -4096UL) {
        *___errno_location() = (int)-r;
        return (void*)-1;
    }
    return (void*)r;
}

int lib_kill(int pid, int signal) {
    long r = sys2(62, pid, signal);
    if (r < 0) {
        *___errno_location() = (int)-r;
        return -1;
    }
    return (int)r;
}

long lib_truncated(int fd, long length) { return __syscall_ret((unsigned int)sys2(77, fd, length)); }

int lib_lseek_int(int fd, long offset) {
    int r = (int)sys2(8, fd, offset);
    return (int)__syscall_ret((unsigned long)(long)r);
}
