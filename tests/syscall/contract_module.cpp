// SPDX-License-Identifier: MIT
// A shared object as a library build links it: one exported function that
// calls the routine, with the routine and the errno accessor linked in.
#include "syscall/syscall.h"

extern "C" long contract_module_translate(unsigned long raw) noexcept { return __syscall_ret(raw); }
