/* SPDX-License-Identifier: MIT */
# A static program's entry without the C library's start files: it calls a
# wrapper, then exits with its result.
        .text
        .globl _start
        .type _start,@function
_start:
        xorl %edi, %edi
        call lib_close
        movl %eax, %edi
        movl $60, %eax
        syscall
        hlt
        .size _start, .-_start
        .section .note.GNU-stack,"",@progbits
