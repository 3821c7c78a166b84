/* SPDX-License-Identifier: MIT */
# A library's old copy of the routine, under the routine's name, untyped and
# local: linked beside the proven one, it is what this object's wrapper
# calls.
        .text
        .globl old_close
        .type old_close,@function
old_close:
        mov $3, %eax
        syscall
        mov %rax, %rdi
        jmp __syscall_ret
        .size old_close, .-old_close
__syscall_ret:
        mov %rdi, %rax
        ret
        .section .note.GNU-stack,"",@progbits
