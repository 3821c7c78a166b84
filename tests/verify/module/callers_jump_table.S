/* SPDX-License-Identifier: MIT */
# A system call's result dispatched through a jump table, which the walk
# does not follow.
        .text
        .globl dispatch_wait
        .type dispatch_wait,@function
dispatch_wait:
        movl $61, %eax
        syscall
        cmpq $2, %rax
        ja 3f
        leaq table(%rip), %rdx
        movslq (%rdx,%rax,4), %rcx
        addq %rdx, %rcx
        jmp *%rcx
1:      movq %rax, %rdi
        jmp __syscall_ret
2:      xorl %eax, %eax
        ret
3:      movq %rax, %rdi
        jmp __syscall_ret
        .size dispatch_wait, .-dispatch_wait
        .section .rodata
        .balign 4
table:  .long 1b-table, 2b-table, 1b-table
        .section .note.GNU-stack,"",@progbits
