# Hand-written forms of the routine for the prover's own test: one right one,
# then one fault each. Each lies in a section of its own, named after it, as
# the routine does, and calls the accessor through its relocation.
        .hidden ___errno_location

        .macro routine name
        .section .text.\name,"ax",@progbits
        .globl \name
        .hidden \name
        .type \name,@function
\name:
        .endm

        # The success path every form below shares, up to its failure path at 1.
        .macro success_path threshold=-4096
        cmp $\threshold, %rdi
        ja 1f
        mov %rdi, %rax
        ret
1:
        .endm

        # The failure path, written right.
        .macro failure_path
        push %rbx
        mov %rdi, %rbx
        call ___errno_location@PLT
        neg %ebx
        mov %ebx, (%rax)
        pop %rbx
        mov $-1, %rax
        ret
        .endm

routine right
        success_path
        failure_path

# Two pushes leave the stack 8 bytes off 16-byte alignment at the call.
routine unaligned_call
        success_path
        push %rbx
        push %rbp
        mov %rdi, %rbx
        call ___errno_location@PLT
        neg %ebx
        mov %ebx, (%rax)
        pop %rbp
        pop %rbx
        mov $-1, %rax
        ret

# The raw result kept across the call in the caller's frame.
routine parked_in_callers_frame
        success_path
        sub $8, %rsp
        mov %rdi, 16(%rsp)
        call ___errno_location@PLT
        mov 16(%rsp), %rdi
        add $8, %rsp
        neg %edi
        mov %edi, (%rax)
        mov $-1, %rax
        ret

# rbx used across the call without being saved.
routine unsaved_rbx
        success_path
        sub $8, %rsp
        mov %rdi, %rbx
        call ___errno_location@PLT
        neg %ebx
        mov %ebx, (%rax)
        add $8, %rsp
        mov $-1, %rax
        ret

# A store through a pointer argument on the success path.
routine success_store
        cmp $-4096, %rdi
        ja 1f
        mov %edi, (%rsi)
        mov %rdi, %rax
        ret
1:
        failure_path

routine two_accessor_calls
        success_path
        push %rbx
        mov %rdi, %rbx
        call ___errno_location@PLT
        call ___errno_location@PLT
        neg %ebx
        mov %ebx, (%rax)
        pop %rbx
        mov $-1, %rax
        ret

routine store_64
        success_path
        push %rbx
        mov %rdi, %rbx
        call ___errno_location@PLT
        neg %rbx
        mov %rbx, (%rax)
        pop %rbx
        mov $-1, %rax
        ret

routine store_16
        success_path
        push %rbx
        mov %rdi, %rbx
        call ___errno_location@PLT
        neg %ebx
        mov %bx, (%rax)
        pop %rbx
        mov $-1, %rax
        ret

# -4095 taken for a success.
routine threshold_off_by_one
        success_path -4095
        failure_path

# Every negative raw result taken for a failure.
routine signed_test
        test %rdi, %rdi
        js 1f
        mov %rdi, %rax
        ret
1:
        failure_path

routine reads_the_slot
        success_path
        push %rbx
        mov %rdi, %rbx
        call ___errno_location@PLT
        neg %ebx
        cmp %ebx, (%rax)
        je 2f
        mov %ebx, (%rax)
2:
        pop %rbx
        mov $-1, %rax
        ret

# The raw result itself stored, not its negation.
routine wrong_sign
        success_path
        push %rbx
        mov %rdi, %rbx
        call ___errno_location@PLT
        mov %ebx, (%rax)
        pop %rbx
        mov $-1, %rax
        ret

# -1 in 32 bits only: the upper half of rax is clear.
routine result_in_32_bits
        success_path
        push %rbx
        mov %rdi, %rbx
        call ___errno_location@PLT
        neg %ebx
        mov %ebx, (%rax)
        pop %rbx
        mov $-1, %eax
        ret

# The saved register never popped: ret takes it for the return address.
routine unbalanced_stack
        success_path
        push %rbx
        mov %rdi, %rbx
        call ___errno_location@PLT
        neg %ebx
        mov %ebx, (%rax)
        mov $-1, %rax
        ret

# A tail jump to the accessor: the error number is never stored.
routine tail_jump_to_accessor
        success_path
        jmp ___errno_location@PLT

# An instruction the model does not know.
routine unmodelled_instruction
        bsf %rdi, %rax
        success_path
        failure_path

        .section .note.GNU-stack,"",@progbits
