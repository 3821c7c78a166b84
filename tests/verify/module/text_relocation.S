/* SPDX-License-Identifier: MIT */
# Code with absolute addresses in it: linked -z notext into a shared
# object, the loader relocates the segment that holds it. The aligned one
# ld packs among the relative relocations with -z pack-relative-relocs.
        .text
        .globl absolute_address
        .type absolute_address,@function
absolute_address:
        movabs $datum, %rax
        ret
        .p2align 3
        .quad datum
        .data
datum:  .quad 0
        .section .note.GNU-stack,"",@progbits
