/* SPDX-License-Identifier: MIT */
/* The library's own errno accessor, overridable: what a thread library may
 * replace. */
static _Thread_local int library_errno;

int *__errno_location(void);

int *__errno_location(void) { return &library_errno; }
