/* SPDX-License-Identifier: MIT */
// What a path's inputs are: the raw results that take it, as their smallest
// and largest. Apart from the explorer, so that what reports a path needs
// none of the solver's headers.
#ifndef VERIFY_SYMBOLIC_INPUT_RANGE_H
#define VERIFY_SYMBOLIC_INPUT_RANGE_H

#include <cstdint>

namespace syscall_ret::verify {

struct InputRange {
    enum Kind { range, none, unknown } kind = unknown;
    std::uint64_t least = 0, most = 0;
};

}  // namespace syscall_ret::verify

#endif
