/* SPDX-License-Identifier: MIT */
/* Another file of the program: the header without MYLIB_MAIN. */
#include "mylib.h"

long other_close(int fd);

long other_close(int fd) { return mylib_close(fd); }
