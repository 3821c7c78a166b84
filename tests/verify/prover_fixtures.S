/* SPDX-License-Identifier: MIT */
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

# --- The calling convention across the accessor's call, one register or flag each ---

# The raw result kept in a register across the call, in a frame that keeps
# the call aligned and saves nothing.
        .macro kept_in name, reg, low
routine \name
        success_path
        sub $8, %rsp
        mov %rdi, %\reg
        call ___errno_location@PLT
        neg %\low
        mov %\low, (%rax)
        add $8, %rsp
        mov $-1, %rax
        ret
        .endm

# Each callee-saved register used across the call: saved and restored (right),
# or not saved at all.
        .macro callee_saved reg, low
routine saved_\reg
        success_path
        push %\reg
        mov %rdi, %\reg
        call ___errno_location@PLT
        neg %\low
        mov %\low, (%rax)
        pop %\reg
        mov $-1, %rax
        ret
        kept_in unsaved_\reg, \reg, \low
        .endm
        callee_saved rbx, ebx
        callee_saved rbp, ebp
        callee_saved r12, r12d
        callee_saved r13, r13d
        callee_saved r14, r14d
        callee_saved r15, r15d

# Each caller-saved register relied on to keep the raw result across the call.
        kept_in caller_saved_rcx, rcx, ecx
        kept_in caller_saved_rdx, rdx, edx
        kept_in caller_saved_rsi, rsi, esi
        kept_in caller_saved_rdi, rdi, edi
        kept_in caller_saved_r8, r8, r8d
        kept_in caller_saved_r9, r9, r9d
        kept_in caller_saved_r10, r10, r10d
        kept_in caller_saved_r11, r11, r11d

# Each flag relied on across the call: the negated error number leaves ZF,
# SF and OF clear and CF set, and the branch after the call skips a wrong
# result only if the flag were still so.
        .macro flag_kept condition
routine flag_kept_\condition
        success_path
        push %rbx
        mov %rdi, %rbx
        neg %ebx
        call ___errno_location@PLT
        mov %ebx, (%rax)
        mov $-1, %rax
        j\condition 2f
        mov %rbx, %rax
2:
        pop %rbx
        ret
        .endm
        flag_kept nz
        flag_kept ns
        flag_kept no
        flag_kept c

# The raw result kept on the stack across the call, stored in pieces of each
# width and read back whole: in place (right), or with its last piece, at
# `last`, a byte off.
        .macro store_pieces width, last
        .if \width == 8
        mov %rdi, \last(%rsp)
        .elseif \width == 4
        mov %edi, \last(%rsp)
        .elseif \width == 2
        mov %di, (%rsp)
        shr $16, %edi
        mov %di, \last(%rsp)
        .else
        mov %dil, (%rsp)
        .irp at, 1, 2
        shr $8, %edi
        mov %dil, \at(%rsp)
        .endr
        shr $8, %edi
        mov %dil, \last(%rsp)
        .endif
        .endm

        .macro kept_on_stack name, width, last, load
routine \name
        success_path
        push %rbx
        sub $16, %rsp
        store_pieces \width, \last
        call ___errno_location@PLT
        mov (%rsp), \load
        neg %ebx
        mov %ebx, (%rax)
        add $16, %rsp
        pop %rbx
        mov $-1, %rax
        ret
        .endm
        kept_on_stack stack_8, 8, 0, %rbx
        kept_on_stack stack_8_misplaced, 8, 1, %rbx
        kept_on_stack stack_4, 4, 0, %ebx
        kept_on_stack stack_4_misplaced, 4, 1, %ebx
        kept_on_stack stack_2, 2, 2, %ebx
        kept_on_stack stack_2_misplaced, 2, 3, %ebx
        kept_on_stack stack_1, 1, 3, %ebx
        kept_on_stack stack_1_misplaced, 1, 4, %ebx

# --- Each side of a branch holds its condition ---

# The failure path asks again whether the raw result is a success: on the
# side the first branch took, it never is, and the wrong result is dead.
routine taken_side_holds
        success_path
        cmp $-4096, %rdi
        jbe 2f
        failure_path
2:
        xor %eax, %eax
        ret

# The success path asks again whether the raw result is in the error range:
# on the side the branch fell through to, it never is.
routine fallen_through_side_holds
        cmp $-4096, %rdi
        ja 1f
        cmp $-4095, %rdi
        jae 2f
        mov %rdi, %rax
        ret
2:
        xor %eax, %eax
        ret
1:
        failure_path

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

# --- The stack: only the frame the path has allocated and the red zone ---

# The raw result parked a gigabyte below the stack pointer, in no frame.
routine store_far_below
        success_path
        push %rbx
        mov %rdi, -0x40000000(%rsp)
        mov %rdi, %rbx
        call ___errno_location@PLT
        neg %ebx
        mov %ebx, (%rax)
        pop %rbx
        mov $-1, %rax
        ret

# A store at rsp + 2^63, through an index register.
routine store_through_index
        success_path
        push %rbx
        movabs $0x8000000000000000, %rbx
        mov %rdi, (%rsp,%rbx)
        mov %rdi, %rbx
        call ___errno_location@PLT
        neg %ebx
        mov %ebx, (%rax)
        pop %rbx
        mov $-1, %rax
        ret

# A frame of two pages, allocated without probing the one in between.
routine two_page_frame
        success_path
        push %rbx
        sub $8192, %rsp
        mov %rdi, %rbx
        call ___errno_location@PLT
        neg %ebx
        mov %ebx, (%rax)
        add $8192, %rsp
        pop %rbx
        mov $-1, %rax
        ret

# The raw result left 256 bytes below the stack pointer while the frame is
# released, and read back: a signal handler may have overwritten it.
routine kept_below_red_zone
        success_path
        push %rbx
        sub $256, %rsp
        mov %rdi, (%rsp)
        add $256, %rsp
        sub $256, %rsp
        mov (%rsp), %rbx
        add $256, %rsp
        call ___errno_location@PLT
        neg %ebx
        mov %ebx, (%rax)
        pop %rbx
        mov $-1, %rax
        ret

# The stack pointer above its entry value for one instruction: a signal frame
# would overwrite the return address.
routine stack_pointer_above_entry
        add $8, %rsp
        sub $8, %rsp
        success_path
        failure_path

# The raw result compared in the red zone: the success path touches memory.
routine success_in_red_zone
        mov %rdi, -8(%rsp)
        cmpq $-4096, -8(%rsp)
        ja 1f
        mov %rdi, %rax
        ret
1:
        failure_path

# --- Exact forms: prefixes and operand sizes change what an instruction does ---

# A 2-byte push of the saved register.
routine operand_size_push
        success_path
        .byte 0x66, 0x53        # push %bx
        mov %rdi, %rbx
        call ___errno_location@PLT
        neg %ebx
        mov %ebx, (%rax)
        pop %rbx
        mov $-1, %rax
        ret

# A 2-byte return: it pops two bytes of the return address.
routine operand_size_ret
        cmp $-4096, %rdi
        ja 1f
        mov %rdi, %rax
        .byte 0x66, 0xc3        # retw
1:
        failure_path

# A lock prefix on a nop, which faults.
routine locked_nop
        .byte 0xf0, 0x90        # lock nop
        success_path
        failure_path

# An address computed in 32 bits, wrapping at 2^32.
routine address_size_lea
        success_path
        push %rbx
        .byte 0x67, 0x48, 0x8d, 0x1f    # lea (%edi), %rbx
        call ___errno_location@PLT
        neg %ebx
        mov %ebx, (%rax)
        pop %rbx
        mov $-1, %rax
        ret

# A shift whose count masks to zero, which leaves the flags as they were.
routine shift_by_zero
        .byte 0x48, 0xc1, 0xe7, 0x40    # shl $64, %rdi
        success_path
        failure_path

# A shift by a register's count.
routine shift_by_register
        shl %cl, %rdi
        success_path
        failure_path

# --- A return address a call into the section pushed: only its ret takes it ---

# The helper returns past the instruction after its call, by adding to the
# return address the call pushed.
routine forged_return
        success_path
        push %rbx
        mov %rdi, %rbx
        call 2f
        mov $0, %ebx            # skipped by the helper
        call ___errno_location@PLT
        neg %ebx
        mov %ebx, (%rax)
        pop %rbx
        mov $-1, %rax
        ret
2:
        addq $5, (%rsp)
        ret

# --- Relocations: only a call of the accessor ---

# The accessor's call relocated without the -4 that makes it land on its entry.
routine call_addend_off
        success_path
        push %rbx
        mov %rdi, %rbx
        .byte 0xe8
        .reloc ., R_X86_64_PLT32, ___errno_location
        .long 0
        neg %ebx
        mov %ebx, (%rax)
        pop %rbx
        mov $-1, %rax
        ret

# The accessor's relocation one byte into the call's displacement.
routine relocation_off_by_one
        success_path
        push %rbx
        mov %rdi, %rbx
        .byte 0xe8, 0x00
        .reloc ., R_X86_64_PLT32, ___errno_location-4
        .byte 0x00, 0x00, 0x00
        neg %ebx
        mov %ebx, (%rax)
        pop %rbx
        mov $-1, %rax
        ret

# Another object's data read relative to rip.
routine reads_other_data
        success_path
        push %rbx
        mov other_data(%rip), %ebx
        call ___errno_location@PLT
        neg %ebx
        mov %ebx, (%rax)
        pop %rbx
        mov $-1, %rax
        ret

# --- Symbols: one hidden routine, helpers the linker cannot replace ---

# The failure helper weak: another object's definition may replace it.
routine weak_helper
        cmp $-4096, %rdi
        ja weak_helper_fail
        mov %rdi, %rax
        ret
        .weak weak_helper_fail
        .type weak_helper_fail,@function
weak_helper_fail:
        failure_path

# The failure helper exported from the linked module.
routine exported_helper
        cmp $-4096, %rdi
        ja exported_helper_fail
        mov %rdi, %rax
        ret
        .globl exported_helper_fail
        .type exported_helper_fail,@function
exported_helper_fail:
        failure_path

# The routine itself exported.
        .section .text.not_hidden,"ax",@progbits
        .globl not_hidden
        .type not_hidden,@function
not_hidden:
        success_path
        failure_path

# The routine in a COMDAT group: the linker may keep another object's copy.
        .section .text.in_comdat_group,"axG",@progbits,in_comdat_group,comdat
        .globl in_comdat_group
        .hidden in_comdat_group
        .type in_comdat_group,@function
in_comdat_group:
        success_path
        failure_path

# Two sections of the routine's section name.
routine named_twice
        success_path
        failure_path
        .section .text.named_twice,"ax",@progbits,unique,1
        ret

# --- The budget ---

# A loop as long as the raw result: more paths than a proof may follow.
routine loops_on_the_raw_result
        mov %rdi, %rcx
2:
        dec %rcx
        jne 2b
        success_path
        failure_path

# --- Floors ---

# The failure path a compiler makes without a tail call: a call into the
# helper, in a frame of its own.
routine calls_its_helper
        mov %rdi, %rax
        cmp $0xfffffffffffff000, %rdi
        ja 1f
        ret
1:
        sub $8, %rsp
        call calls_its_helper_fail
        mov $-1, %rax
        add $8, %rsp
        ret
        .type calls_its_helper_fail,@function
calls_its_helper_fail:
        push %rbx
        mov %rdi, %rbx
        neg %ebx
        call ___errno_location@PLT
        mov %ebx, (%rax)
        pop %rbx
        ret

# The raw result saved twice across the call: three stack writes.
routine three_stack_writes
        success_path
        mov %rdi, -16(%rsp)
        push %rdi
        call ___errno_location@PLT
        pop %rdi
        neg %edi
        mov %edi, (%rax)
        mov $-1, %rax
        ret

        .section .note.GNU-stack,"",@progbits
