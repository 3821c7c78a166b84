/* SPDX-License-Identifier: MIT */
/* A wrong routine for a library's archive: it takes every negative raw
   result, read as signed, for a failure. Its object keeps the contract; the
   proof names a raw result it translates wrong. Written in assembly, so that
   no code-generation flag of the build (profiling and coverage counters,
   hooks, realigned stacks, canaries, control-flow marks) gives it a second
   fault: the one it shows is its translation. */
    .section .text.__syscall_ret,"ax",@progbits
    .globl __syscall_ret
    .hidden __syscall_ret
    .hidden ___errno_location
    .type __syscall_ret, @function
__syscall_ret:
    .cfi_startproc
    testq %rdi, %rdi
    js 1f
    movq %rdi, %rax
    ret
1:
    subq $24, %rsp
    .cfi_def_cfa_offset 32
    movq %rdi, 8(%rsp)
    call ___errno_location
    movq 8(%rsp), %rdi
    negl %edi
    movl %edi, (%rax)
    movq $-1, %rax
    addq $24, %rsp
    .cfi_def_cfa_offset 8
    ret
    .cfi_endproc
    .size __syscall_ret, . - __syscall_ret

    .section .note.GNU-stack,"",@progbits
