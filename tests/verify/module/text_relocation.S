/* SPDX-License-Identifier: MIT */
# Code with an absolute address in it: linked -z notext into a shared
# object, the loader relocates the segment that holds it.
        .text
        .globl absolute_address
        .type absolute_address,@function
absolute_address:
        movabs $datum, %rax
        ret
        .data
datum:  .quad 0
        .section .note.GNU-stack,"",@progbits
