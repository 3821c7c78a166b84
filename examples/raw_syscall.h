/* SPDX-License-Identifier: MIT */
// The x86-64 `syscall` instruction: number in rax, arguments in rdi, rsi,
// rdx and r10; the raw result comes back in rax, and the kernel clobbers rcx
// and r11. "memory" because the kernel may read or write what the arguments
// point to.
#ifndef EXAMPLES_RAW_SYSCALL_H
#define EXAMPLES_RAW_SYSCALL_H

inline unsigned long raw_syscall0(long number) noexcept {
    unsigned long raw;
    asm volatile("syscall" : "=a"(raw) : "a"(number) : "rcx", "r11", "memory");
    return raw;
}

inline unsigned long raw_syscall1(long number, long a) noexcept {
    unsigned long raw;
    asm volatile("syscall" : "=a"(raw) : "a"(number), "D"(a) : "rcx", "r11", "memory");
    return raw;
}

inline unsigned long raw_syscall2(long number, long a, long b) noexcept {
    unsigned long raw;
    asm volatile("syscall" : "=a"(raw) : "a"(number), "D"(a), "S"(b) : "rcx", "r11", "memory");
    return raw;
}

inline unsigned long raw_syscall3(long number, long a, long b, long c) noexcept {
    unsigned long raw;
    asm volatile("syscall" : "=a"(raw) : "a"(number), "D"(a), "S"(b), "d"(c) : "rcx", "r11", "memory");
    return raw;
}

inline unsigned long raw_syscall4(long number, long a, long b, long c, long d) noexcept {
    unsigned long raw;
    register long r10 asm("r10") = d;
    asm volatile("syscall" : "=a"(raw) : "a"(number), "D"(a), "S"(b), "d"(c), "r"(r10) : "rcx", "r11", "memory");
    return raw;
}

#endif
