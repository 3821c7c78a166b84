/* SPDX-License-Identifier: MIT */
/* How the library's headers declare its C functions: the one header of this
 * tree that is installed beside them. It defines only what a declaration
 * needs, each name under the SYSCALL_RET_ prefix, so that it sits among the
 * including library's own macros without a clash. */
#ifndef SYSCALL_RET_BASE_DECLARATIONS_H
#define SYSCALL_RET_BASE_DECLARATIONS_H

/* Bound by every object of the linked module, exported by none of them:
 * position-independent callers reach the symbol directly, not through the PLT. */
#define SYSCALL_RET_HIDDEN __attribute__((__visibility__("hidden")))

/* C linkage, and no exceptions for C++ callers: noexcept from C++11 on,
 * throw() before it. */
#ifdef __cplusplus
#define SYSCALL_RET_BEGIN_C_DECLS extern "C" {
#define SYSCALL_RET_END_C_DECLS }
#if __cplusplus >= 201103L
#define SYSCALL_RET_NOEXCEPT noexcept
#else
#define SYSCALL_RET_NOEXCEPT throw()
#endif
#else
#define SYSCALL_RET_BEGIN_C_DECLS
#define SYSCALL_RET_END_C_DECLS
#define SYSCALL_RET_NOEXCEPT
#endif

#endif
