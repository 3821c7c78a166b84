/* SPDX-License-Identifier: MIT */
/* A library's system-call wrappers that hand the routine every raw result:
   inline system calls in C, an int-returning wrapper whose result is
   sign-extended (right for a call whose results fit in an int), a call that
   cannot fail returned untranslated, one that never returns, a second
   system call consuming the first's result, and a result kept across a
   small call in a register the callee leaves alone (GCC's -fipa-ra). */
long __syscall_ret(unsigned long raw);

static inline long sys1(long n, long a) {
    unsigned long r;
    __asm__ volatile("syscall" : "=a"(r) : "0"(n), "D"(a) : "rcx", "r11", "memory");
    return (long)r;
}

static inline long sys3(long n, long a, long b, long c) {
    unsigned long r;
    __asm__ volatile("syscall" : "=a"(r) : "0"(n), "D"(a), "S"(b), "d"(c) : "rcx", "r11", "memory");
    return (long)r;
}

long lib_read(int fd, void* buffer, unsigned long count) {
    return __syscall_ret((unsigned long)sys3(0, fd, (long)buffer, (long)count));
}

long lib_lseek(int fd, long offset, int whence) { return __syscall_ret((unsigned long)sys3(8, fd, offset, whence)); }

int lib_close(int fd) {
    int r = (int)sys1(3, fd);
    return (int)__syscall_ret((unsigned long)(long)r);
}

int lib_getpid(void) { return (int)sys1(39, 0); }

void lib_exit(int status) {
    sys1(231, status);
    __builtin_unreachable();
}

/* dup's result closed at once: the second call takes the first's result. */
long lib_dup_closed(int fd) {
    long copy = sys1(32, fd);
    return __syscall_ret((unsigned long)sys1(3, copy));
}

long lib_write_count;

static __attribute__((noinline)) void count_write(void) { lib_write_count += 1; }

long lib_write_counted(int fd, const void* buffer, unsigned long count) {
    const long r = sys3(1, fd, (long)buffer, (long)count);
    count_write();
    return __syscall_ret((unsigned long)r);
}
