/* SPDX-License-Identifier: MIT */
# Hand-written objects for the object contract's own test: the right form of
# the routine's object, with local helpers and unwind tables, and one breach
# of the contract each. The build assembles this file once per form, with
# FIXTURE_<form> defined.

#ifndef FIXTURE_exported_accessor
        .hidden ___errno_location
#endif
#if defined(FIXTURE_weak_accessor)
        .weak ___errno_location
#elif defined(FIXTURE_tls_accessor)
        .type ___errno_location,@tls_object
#endif

#if defined(FIXTURE_grouped)
        .section .text.__syscall_ret,"axG",@progbits,__syscall_ret,comdat
#elif defined(FIXTURE_writable_code)
        .section .text.__syscall_ret,"awx",@progbits
#elif defined(FIXTURE_excluded_code)
        .section .text.__syscall_ret,"axe",@progbits
#elif defined(FIXTURE_ordered_code)
        .section .text.__syscall_ret,"axo",@progbits,order_anchor
#else
        .section .text.__syscall_ret,"ax",@progbits
#endif
#ifdef FIXTURE_aligned_code
        .p2align 24
#endif

#ifdef FIXTURE_missing_routine
#define ROUTINE __syscall_ret_renamed
#else
#define ROUTINE __syscall_ret
#endif

#if defined(FIXTURE_type_hash) || defined(FIXTURE_exported_type_hash) || defined(FIXTURE_detached_type_hash)
        # clang's kcfi preamble: the type hash kcfi callers check before an
        # indirect call, in front of the entry, never run.
        .globl __cfi___syscall_ret
#ifndef FIXTURE_exported_type_hash
        .hidden __cfi___syscall_ret
#endif
        .type __cfi___syscall_ret,@function
__cfi___syscall_ret:
        .rept 11
        nop
        .endr
        mov $0x14c67664, %eax
        .size __cfi___syscall_ret, .-__cfi___syscall_ret
#ifdef FIXTURE_detached_type_hash
        # A caller would read the hash 4 bytes in front of the entry: here, nops.
        .rept 4
        nop
        .endr
#endif
#endif

#ifdef FIXTURE_weak_routine
        .weak ROUTINE
#else
        .globl ROUTINE
#endif
#ifndef FIXTURE_exported_routine
        .hidden ROUTINE
#endif
#ifndef FIXTURE_untyped_routine
        .type ROUTINE,@function
#endif
ROUTINE:
        .cfi_startproc
#if defined(FIXTURE_ibt) || defined(FIXTURE_ibt_without_endbr64)
        # The entry an indirect call lands on under IBT.
#ifdef FIXTURE_ibt
        endbr64
#else
        nop
#endif
#endif
threshold_compare:
        cmp $-4096, %rdi
        ja fail
        mov %rdi, %rax
        ret
        .cfi_endproc
        .size ROUTINE, .-ROUTINE

        # The failure path, entered from the routine only.
        .type fail,@function
fail:
        .cfi_startproc
        push %rbx
#if defined(FIXTURE_unwind_misses_push)
        # No rule for the push: the CFA is taken 8 bytes too low.
#elif defined(FIXTURE_unwind_rbx_in_return_slot)
        .cfi_adjust_cfa_offset 8
        .cfi_offset %rbx, -8
#else
        .cfi_adjust_cfa_offset 8
        .cfi_offset %rbx, -16
#endif
        mov %rdi, %rbx
        call store_error
        pop %rbx
#ifndef FIXTURE_unwind_misses_push
        .cfi_adjust_cfa_offset -8
        .cfi_restore %rbx
#endif
        mov $-1, %rax
        ret
        .cfi_endproc
        .size fail, .-fail

        # Stores the error number kept in ebx at the accessor's address.
        # Local: a global name, even hidden, would take the references of
        # every other object of the module to that name.
#if defined(FIXTURE_weak_helper)
        .weak store_error_entry
#elif defined(FIXTURE_exported_helper)
        .globl store_error_entry
#elif defined(FIXTURE_global_helper)
        # Hidden, but global: it binds every getppid() of a static link.
        .globl getppid
        .hidden getppid
        .type getppid,@function
getppid:
#endif
#if defined(FIXTURE_weak_helper) || defined(FIXTURE_exported_helper)
        .type store_error_entry,@function
store_error_entry:
#endif
        .type store_error,@function
store_error:
#ifdef FIXTURE_unwind_missing_fde
        # No unwind tables for this function at all.
#define HELPER_CFI(directive)
#else
#define HELPER_CFI(directive) directive
#endif
        HELPER_CFI(.cfi_startproc)
        sub $8, %rsp
        HELPER_CFI(.cfi_adjust_cfa_offset 8)
#if defined(FIXTURE_accessor_jump)
        jmp ___errno_location@PLT
#elif defined(FIXTURE_accessor_addend)
        .byte 0xe8
        .reloc ., R_X86_64_PLT32, ___errno_location-8
        .long 0
#elif defined(FIXTURE_absolute_accessor)
        movabs $___errno_location, %rax
        call *%rax
#elif defined(FIXTURE_accessor_through_got)
        # call *___errno_location@GOTPCREL(%rip), spelled out: assemblers
        # differ in whether it also needs _GLOBAL_OFFSET_TABLE_.
        .byte 0xff, 0x15
        .reloc ., R_X86_64_GOTPCRELX, ___errno_location-4
        .long 0
#elif defined(FIXTURE_other_callee)
        call other_function@PLT
#else
        call ___errno_location@PLT
#endif
        add $8, %rsp
        HELPER_CFI(.cfi_adjust_cfa_offset -8)
        neg %ebx
        mov %ebx, (%rax)
        ret
        HELPER_CFI(.cfi_endproc)
        .size store_error, .-store_error
section_end:

#ifdef FIXTURE_second_section
        .section .text.__syscall_ret,"ax",@progbits,unique,2
        ret
#endif

#ifdef FIXTURE_code_elsewhere
        .text
        ret
#endif

#ifdef FIXTURE_data
        .data
        .long 1
#endif

#ifdef FIXTURE_address_in_data
        .section .data.rel.ro,"aw",@progbits
        .quad __syscall_ret
#endif

#ifdef FIXTURE_defined_accessor
        .section .text.accessor,"ax",@progbits
        .globl ___errno_location
        .type ___errno_location,@function
___errno_location:
        ret
#endif

#ifdef FIXTURE_exception_table
        .section .gcc_except_table,"a",@progbits
#endif

#ifdef FIXTURE_rel_threshold
        # One SHT_REL relocation of the threshold's immediate, R_X86_64_32S
        # against this absolute symbol: GNU ld applies it and the threshold
        # becomes -3000 (raw -3000 then passes unchanged, errno untouched).
        # The test points the relocation at the symbol and gives the section
        # its entry size, which an assembler cannot spell.
        .set threshold_shift, -3000
        .section .rel.text.__syscall_ret,"",@9
        .quad threshold_compare + 3 - __syscall_ret
        .quad 11                # R_X86_64_32S, against symbol 0 until the test names one
#endif

#ifdef FIXTURE_debug_reference
        # Debugging information that refers to another object's symbol.
        .section .debug_info,"",@progbits
        .quad ___errno_location
#endif

#ifdef FIXTURE_tls_note
        # 4 MiB of thread-local data in every thread of a module.
        .section .note.tls,"awT",@nobits
        .zero 4 << 20
#endif

#if defined(FIXTURE_ibt) || defined(FIXTURE_ibt_without_endbr64) || defined(FIXTURE_isa_needed)
        # GNU property note: IBT and SHSTK, or an ISA level the loader then
        # requires of the CPU.
        .section .note.gnu.property,"a",@note
        .p2align 3
        .long 4                 # name size
        .long property_end - property_start
        .long 5                 # NT_GNU_PROPERTY_TYPE_0
        .asciz "GNU"
property_start:
#ifdef FIXTURE_isa_needed
        .long 0xc0008002        # GNU_PROPERTY_X86_ISA_1_NEEDED
        .long 4
        .long 1 << 2            # x86-64-v3
#else
        .long 0xc0000002        # GNU_PROPERTY_X86_FEATURE_1_AND
        .long 4
        .long 3                 # IBT, SHSTK
#endif
        .p2align 3
property_end:
#endif

#ifdef FIXTURE_fde_beyond_section
        # A CIE and one FDE of its own, for the 16 bytes after the section:
        # the linker must relocate it into whatever comes next.
        .section .eh_frame,"a",@unwind
        .p2align 3
extra_cie:
        .long extra_cie_end - extra_cie_id
extra_cie_id:
        .long 0                 # CIE id
        .byte 1                 # version
        .asciz "zR"
        .uleb128 1              # code alignment
        .sleb128 -8             # data alignment
        .uleb128 16             # return address column
        .uleb128 1              # augmentation data: the FDE pointer encoding
        .byte 0x1b              # pc-relative, signed 32 bits
        .byte 0x0c, 7, 8        # DW_CFA_def_cfa rsp+8
        .byte 0x90, 1           # DW_CFA_offset return address at CFA-8
        .p2align 3
extra_cie_end:
        .long extra_fde_end - extra_fde_cie
extra_fde_cie:
        .long extra_fde_cie - extra_cie
        .long section_end - .   # initial location
        .long 16                # address range
        .uleb128 0              # augmentation data
        .p2align 3
extra_fde_end:
#endif

#if defined(FIXTURE_no_stack_note)
        # No stack note: linkers make the stack executable.
#elif defined(FIXTURE_executable_stack)
        .section .note.GNU-stack,"x",@progbits
#else
        .section .note.GNU-stack,"",@progbits
#endif
#ifdef FIXTURE_ordered_code
        # What the routine's section is ordered after, and dropped with.
order_anchor:
#endif
#ifdef FIXTURE_exported_constant
        # Of no section at all, and of default visibility: exported too.
        .globl syscall_ret_table_size
        .set syscall_ret_table_size, 4095
#endif

#ifdef FIXTURE_note_symbol
        # Of default visibility: every module linked with the routine exports it.
        .globl note_symbol
note_symbol:
#endif
