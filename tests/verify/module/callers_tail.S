/* SPDX-License-Identifier: MIT */
# Stubs that set the system-call number and jump to one shared tail, which
# hands the routine the raw result; and vfork, whose return address is
# held in a register across the call.
        .text
        .macro stub name, number
        .globl \name
        .type \name,@function
\name:
        movl $\number, %eax
        jmp tail
        .size \name, .-\name
        .endm
        stub tail_write, 1
        stub tail_open, 2
        stub tail_fsync, 74
        .type tail,@function
tail:
        movq %rcx, %r10
        syscall
        movq %rax, %rdi
        jmp __syscall_ret
        .size tail, .-tail

        .globl tail_vfork
        .type tail_vfork,@function
tail_vfork:
        popq %rdx
        movl $58, %eax
        syscall
        pushq %rdx
        movq %rax, %rdi
        jmp __syscall_ret
        .size tail_vfork, .-tail_vfork
        .section .note.GNU-stack,"",@progbits
