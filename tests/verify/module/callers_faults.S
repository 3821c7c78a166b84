/* SPDX-License-Identifier: MIT */
# A kept old tail, comparing against the error range itself; and a wrapper
# that hands the routine another register than the result.
        .text
        .globl old_tail_fchmod
        .type old_tail_fchmod,@function
old_tail_fchmod:
        movl $91, %eax
        syscall
        cmpq $-4095, %rax
        jae 1f
        ret
1:      negl %eax
        movl %eax, %edi
        jmp old_tail_error
        .size old_tail_fchmod, .-old_tail_fchmod
        .type old_tail_error,@function
old_tail_error:
        movq $-1, %rax
        ret
        .size old_tail_error, .-old_tail_error

        .globl wrong_register_fchown
        .type wrong_register_fchown,@function
wrong_register_fchown:
        movl $93, %eax
        syscall
        movq %rax, %rsi
        jmp __syscall_ret
        .size wrong_register_fchown, .-wrong_register_fchown
        .section .note.GNU-stack,"",@progbits
