/* SPDX-License-Identifier: MIT */
/* An accessor a shared object exports, for a routine that asks for it with
   default visibility: its call goes through the PLT. */
static __thread int error_number;

int* ___errno_location(void) { return &error_number; }
