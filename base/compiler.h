/* Compiler spellings of the attributes the routines' own sources use. Private
 * to this tree: a routine's header needs only base/declarations.h. */
#ifndef SYSCALL_RET_BASE_COMPILER_H
#define SYSCALL_RET_BASE_COMPILER_H

#if !defined(__GNUC__)
#error "the routines are written for GCC and clang"
#endif

/* Places a routine's code in a section of its own, `.text.` followed by the
 * routine's symbol, so that the linker can keep, drop or order it alone. */
#define SYSCALL_RET_SECTION(symbol) __attribute__((__section__(".text." #symbol)))

/* No stack canary, whatever the build asks for: a routine with no buffer has
 * nothing for one to guard, and every system call would pay for it. */
#define SYSCALL_RET_NO_STACK_PROTECTOR __attribute__((__no_stack_protector__))

/* On the helper that holds a routine's rare path: kept out of line, and opaque
 * to its caller. GCC's interprocedural passes would otherwise learn what the
 * helper returns (from GCC 14 on they do, for a constant) and have the caller
 * call it and make the result itself, which turns the tail jump into a call
 * and a second frame; noipa forbids every such pass. clang keeps the helper a
 * callee of its own with noinline; its tail call is forced by
 * SYSCALL_RET_TAIL_CALL. */
#if defined(__clang__)
#define SYSCALL_RET_OUT_OF_LINE __attribute__((__noinline__))
#else
#define SYSCALL_RET_OUT_OF_LINE __attribute__((__noinline__, __noipa__))
#endif

/* In front of `return helper(...);`: the call is a jump to the helper. clang
 * is told so, and makes the jump at every optimization level; without it,
 * clang may call the helper and return. For GCC the macro is empty: GCC makes
 * the jump itself wherever it optimizes sibling calls (-O2, -O3, -Os), given
 * a callee whose result it cannot foresee, which SYSCALL_RET_OUT_OF_LINE
 * ensures. */
#if defined(__clang__)
#define SYSCALL_RET_TAIL_CALL [[clang::musttail]]
#else
#define SYSCALL_RET_TAIL_CALL
#endif

/* On a routine whose only work besides a compare is a SYSCALL_RET_TAIL_CALL:
 * the compare's branch then goes straight into the callee, with no second
 * jump in between. clang folds the two jumps only in code optimized for size;
 * GCC folds them in no mode, so it costs one more jump on the rare path. */
#if defined(__clang__)
#define SYSCALL_RET_FOLD_TAIL_BRANCH __attribute__((__minsize__))
#else
#define SYSCALL_RET_FOLD_TAIL_BRANCH
#endif

#endif
