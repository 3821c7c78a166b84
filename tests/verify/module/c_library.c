/* SPDX-License-Identifier: MIT */
/* A C library's shape around the routine, linked as such a library links
   itself (no start files, its own version script, -z now): wrappers that
   hand the routine their raw results, exports under two versions, one also
   under the older, a string function chosen at load time (IFUNC), exported
   and hidden, thread-local variables of the dynamic and initial-exec
   models, and a table of pointers. */
long __syscall_ret(unsigned long raw) __attribute__((visibility("hidden")));

static unsigned long raw_call(long number, long a, long b, long c) {
    unsigned long raw;
    __asm__ volatile("syscall" : "=a"(raw) : "0"(number), "D"(a), "S"(b), "d"(c) : "rcx", "r11", "memory");
    return raw;
}

long lib_getpid(void) { return __syscall_ret(raw_call(39, 0, 0, 0)); }
long lib_write(long fd, long buffer, long count) { return __syscall_ret(raw_call(1, fd, buffer, count)); }
long lib_close(long fd) { return __syscall_ret(raw_call(3, fd, 0, 0)); }

long lib_close_old(long fd) { return lib_close(fd) + 0; }
__asm__(".symver lib_close_old, lib_close@LIB_1.0");

/* Global, so that no compiler takes the load-time choice as known. */
int lib_features;
static unsigned long length_plain(const char *s) {
    unsigned long n = 0;
    while (s[n]) ++n;
    return n;
}
static unsigned long length_wide(const char *s) {
    unsigned long n = 0;
    while (s[n] && s[n + 1]) n += 2;
    return s[n] ? n + 1 : n;
}
__attribute__((used)) static unsigned long (*choose_length(void))(const char *) {
    return (lib_features & 1) ? length_wide : length_plain;
}
unsigned long lib_strlen(const char *) __attribute__((ifunc("choose_length")));
__attribute__((visibility("hidden"))) unsigned long lib_strlen_internal(const char *)
    __attribute__((ifunc("choose_length")));

__thread long lib_thread_value;
static __thread long lib_thread_count __attribute__((tls_model("initial-exec")));
long lib_count(const char *s) {
    lib_thread_count += (long)lib_strlen_internal(s);
    return lib_thread_count + lib_thread_value;
}

void *const lib_table[] = {(void *)lib_getpid, (void *)lib_write, (void *)lib_strlen, (void *)lib_strlen_internal};

__attribute__((constructor)) static void lib_init(void) { lib_features = 1; }
