/* Entry points of the C caller, for the C++ test that drives it. */
#ifndef TESTS_SYSCALL_C_CALLER_H
#define TESTS_SYSCALL_C_CALLER_H

#include "base/compiler.h"

BEGIN_C_DECLS

long c_caller_translate(unsigned long raw) NOEXCEPT;
int c_caller_errno(void) NOEXCEPT;
void c_caller_set_errno(int value) NOEXCEPT;

END_C_DECLS

#endif
