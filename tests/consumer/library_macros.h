/* SPDX-License-Identifier: MIT */
/* Macros of the names a C library commonly gives its own attribute and
 * declaration helpers, spelled the way such a library might. */
#define HIDDEN __attribute__((__visibility__("hidden")))
#define NOINLINE __attribute__((__noinline__))
#define NO_STACK_PROTECTOR __attribute__((__optimize__("no-stack-protector")))
#define ROUTINE_SECTION(name) __attribute__((__section__(name)))
#define TAIL_CALL
#define FOLD_TAIL_BRANCH
#define OUT_OF_LINE __attribute__((__cold__))
#ifdef __cplusplus
#define BEGIN_C_DECLS extern "C" {
#define END_C_DECLS }
#define NOEXCEPT throw()
#else
#define BEGIN_C_DECLS
#define END_C_DECLS
#define NOEXCEPT
#endif
