/* SPDX-License-Identifier: MIT */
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

/* On the declaration of a function of internal linkage: its symbol is its
 * plain name. clang mangles such a function even with C linkage (a static
 * `fail(unsigned long)` becomes `_ZL4failm`), GCC does not; so named, link
 * errors, disassemblies and backtraces show the same name for both. */
#define SYSCALL_RET_SYMBOL(name) __asm__(#name)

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

/* What the build's flags must not add to a routine whose success path is one
 * compare and a return, each attribute with its reason:
 * - no profiling or instrumentation hooks (-pg's mcount or __fentry__ call,
 *   -finstrument-functions' entry and exit calls, the coverage and profile
 *   counters of --coverage and -fprofile-generate): a call or a global counter
 *   on the success path;
 * - no patchable entry (-fpatchable-function-entry): nops for live patching,
 *   and a table pointing into the section, for a hidden routine no tool patches;
 * - no register zeroing (-fzero-call-used-regs): the registers it would clear
 *   hold the caller's own raw result, its copies and -1, nothing to keep secret;
 * - a plain ret (-mfunction-return=thunk*): the return thunks guard a kernel
 *   against its user space; the thunk-extern form needs a symbol that a user
 *   space module does not have;
 * - no coverage instrumentation (-fsanitize-coverage=, clang's
 *   -fsanitize=fuzzer-no-link): a callback or counter on every edge, and for
 *   clang a module constructor and tables; a fuzzer learns nothing from a
 *   routine with two paths and no state. GCC takes it from 12 on;
 * - no frame pointer, whatever the build asks (-fno-omit-frame-pointer): the
 *   failure helper would set one up around the accessor call. GCC takes it by
 *   attribute; clang has none, its target takes -fomit-frame-pointer;
 * - no hardened compares and branches (GCC 12's -fharden-compares and
 *   -fharden-conditional-branches): each compare done twice and a trap, three
 *   more instructions on the success path, against a fault injected into the
 *   one compare, which would do no more than a wrong raw result does.
 * GCC takes one optimize attribute per function, the last one replacing the
 * others, so its options are in one. */
#if defined(__clang__)
#define SYSCALL_RET_GCC_OPTIONS
#elif __GNUC__ >= 12
#define SYSCALL_RET_GCC_OPTIONS \
    __attribute__((__optimize__("omit-frame-pointer", "no-harden-compares", "no-harden-conditional-branches")))
#else
#define SYSCALL_RET_GCC_OPTIONS __attribute__((__optimize__("omit-frame-pointer")))
#endif
#if defined(__clang__)
#define SYSCALL_RET_NO_COVERAGE __attribute__((__no_sanitize__("coverage")))
#elif __has_attribute(__no_sanitize_coverage__)
#define SYSCALL_RET_NO_COVERAGE __attribute__((__no_sanitize_coverage__))
#else
#define SYSCALL_RET_NO_COVERAGE
#endif
#define SYSCALL_RET_NO_HOOKS __attribute__((__no_instrument_function__, __no_profile_instrument_function__))
#define SYSCALL_RET_NO_PATCH_AREA __attribute__((__patchable_function_entry__(0, 0)))
/* clang before 15 knows neither the attribute nor the flag. */
#if __has_attribute(__zero_call_used_regs__)
#define SYSCALL_RET_NO_REGISTER_ZEROING __attribute__((__zero_call_used_regs__("skip")))
#else
#define SYSCALL_RET_NO_REGISTER_ZEROING
#endif
#if __has_attribute(__function_return__)
#define SYSCALL_RET_PLAIN_RETURN __attribute__((__function_return__("keep")))
#else
#define SYSCALL_RET_PLAIN_RETURN
#endif
#define SYSCALL_RET_FIXED_SHAPE                                                                         \
    SYSCALL_RET_NO_STACK_PROTECTOR SYSCALL_RET_GCC_OPTIONS SYSCALL_RET_NO_HOOKS SYSCALL_RET_NO_COVERAGE \
        SYSCALL_RET_NO_PATCH_AREA SYSCALL_RET_NO_REGISTER_ZEROING SYSCALL_RET_PLAIN_RETURN

/* With kcfi (clang's -fsanitize=kcfi) a caller checks a type hash in front of
 * the function it calls through a pointer: the routine keeps that preamble,
 * but clang names it by a global symbol of default visibility, which a shared
 * object would export. Placed once at file scope, this makes it hidden. */
#if defined(__has_feature)
#if __has_feature(kcfi)
#define SYSCALL_RET_HIDDEN_TYPE_HASH(symbol) __asm__(".hidden __cfi_" #symbol);
#endif
#endif
#ifndef SYSCALL_RET_HIDDEN_TYPE_HASH
#define SYSCALL_RET_HIDDEN_TYPE_HASH(symbol)
#endif

/* On a routine other objects may call through a pointer: with IBT
 * (-fcf-protection=branch) its entry is an endbr64 even when the build asks
 * for them only where marked (GCC's -mmanual-endbr); without it, an indirect
 * call would fault in a module that carries the IBT mark. */
#if __has_attribute(__cf_check__)
#define SYSCALL_RET_INDIRECT_ENTRY __attribute__((__cf_check__))
#else
#define SYSCALL_RET_INDIRECT_ENTRY
#endif

#endif
