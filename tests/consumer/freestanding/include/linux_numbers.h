/* SPDX-License-Identifier: MIT */
/* The kernel's numbers the library uses, its own: it includes no host header. */
#ifndef FREESTANDING_LINUX_NUMBERS_H
#define FREESTANDING_LINUX_NUMBERS_H

#define NR_close 3
#define NR_exit 60
#define EBADF 9

#endif
