# Hand-written objects for the object contract's own test: the right form of
# the routine's object, with local helpers and a hidden global one, and one
# breach of the contract each. The build assembles this file once per form,
# with FIXTURE_<form> defined.

#ifndef FIXTURE_exported_accessor
        .hidden ___errno_location
#endif

#if defined(FIXTURE_grouped)
        .section .text.__syscall_ret,"axG",@progbits,__syscall_ret,comdat
#else
        .section .text.__syscall_ret,"ax",@progbits
#endif

#ifdef FIXTURE_missing_routine
#define ROUTINE __syscall_ret_renamed
#else
#define ROUTINE __syscall_ret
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
        cmp $-4096, %rdi
        ja fail
        mov %rdi, %rax
        ret

        # The failure path, entered from the routine only.
        .type fail,@function
fail:
        push %rbx
        mov %rdi, %rbx
        call store_error
        pop %rbx
        mov $-1, %rax
        ret

        # Stores the error number kept in ebx at the accessor's address. Other
        # objects of the module may enter it too, so it has a global name as
        # well. Branches here go to the local one: an assembler may keep a
        # relocation for a branch to a global name even in the same section.
#if defined(FIXTURE_weak_helper)
        .weak store_error_entry
#else
        .globl store_error_entry
#endif
#ifndef FIXTURE_exported_helper
        .hidden store_error_entry
#endif
        .type store_error_entry,@function
store_error_entry:
        .type store_error,@function
store_error:
        sub $8, %rsp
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
        neg %ebx
        mov %ebx, (%rax)
        ret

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

        .section .note.GNU-stack,"",@progbits
