/* SPDX-License-Identifier: MIT */
// The floor for an out-of-line translation routine: the fewest instructions
// that do the job. Success: compare, branch, move, return. Failure: save the
// raw result, call the accessor, restore, negate, store, set -1, return.
// The push also keeps the stack 16-byte aligned at the call.

    .section .text.floor_syscall_ret,"ax",@progbits
    .globl floor_syscall_ret
    .hidden floor_syscall_ret
    .type floor_syscall_ret,@function
    .p2align 4
floor_syscall_ret:
    .cfi_startproc
    cmpq $-4096, %rdi
    ja 1f
    movq %rdi, %rax
    ret
1:
    pushq %rdi
    .cfi_adjust_cfa_offset 8
    call ___errno_location
    popq %rcx
    .cfi_adjust_cfa_offset -8
    negl %ecx
    movl %ecx, (%rax)
    movq $-1, %rax
    ret
    .cfi_endproc
    .size floor_syscall_ret, .-floor_syscall_ret

    .section .note.GNU-stack,"",@progbits
