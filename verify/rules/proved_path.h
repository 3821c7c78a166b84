/* SPDX-License-Identifier: MIT */
// A path the translation proof followed to its return, as the command
// reports it.
#ifndef VERIFY_RULES_PROVED_PATH_H
#define VERIFY_RULES_PROVED_PATH_H

#include "verify/symbolic/input_range.h"

namespace syscall_ret::verify {

struct ProvedPath {
    bool failure;  // the path that stores an error number
    long instructions;
    long stack_writes;
    InputRange inputs;  // the raw results that take it
};

}  // namespace syscall_ret::verify

#endif
