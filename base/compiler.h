/* Compiler spellings shared by the library's routines and their headers.
 * Every attribute the library relies on is spelled here and nowhere else. */
#ifndef BASE_COMPILER_H
#define BASE_COMPILER_H

/* Bound by every object of the linked module, exported by none of them:
 * position-independent callers reach the symbol directly, not through the PLT. */
#define HIDDEN __attribute__((visibility("hidden")))

/* Places a routine's code in a section of its own, `.text.` followed by the
 * routine's symbol, so that the linker can keep, drop or order it alone. */
#define ROUTINE_SECTION(symbol) __attribute__((section(".text." #symbol)))

/* No stack canary, whatever the build asks for: a routine with no buffer has
 * nothing for one to guard, and every system call would pay for it. */
#define NO_STACK_PROTECTOR __attribute__((no_stack_protector))

/* Keeps a helper out of its caller, so the caller keeps its own shape. */
#define NOINLINE __attribute__((noinline))

/* In front of `return f(...);`: the call must become a jump to f. GCC makes
 * that jump by itself at -O2 and -Os; clang is told to, because it may
 * otherwise turn it into a call followed by a return. */
#if defined(__clang__)
#define TAIL_CALL [[clang::musttail]]
#else
#define TAIL_CALL
#endif

/* On a routine whose only work besides a compare is a TAIL_CALL: the
 * compare's branch then jumps straight into the callee, with no second jump
 * in between. clang folds the two jumps only in code optimized for size; GCC
 * never folds them. */
#if defined(__clang__)
#define FOLD_TAIL_BRANCH __attribute__((minsize))
#else
#define FOLD_TAIL_BRANCH
#endif

/* Declarations shared with C: C linkage, and no exceptions for C++ callers. */
#ifdef __cplusplus
#define BEGIN_C_DECLS extern "C" {
#define END_C_DECLS }
#define NOEXCEPT noexcept
#else
#define BEGIN_C_DECLS
#define END_C_DECLS
#define NOEXCEPT
#endif

#endif
