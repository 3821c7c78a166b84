/* SPDX-License-Identifier: MIT */
// Counting double of the platform's errno accessor, linked in place of the
// stand-in so that a test controls where errno lives and sees every call.
#ifndef TESTS_SUPPORT_ERRNO_DOUBLE_H
#define TESTS_SUPPORT_ERRNO_DOUBLE_H

namespace errno_double {

// From now on, on this thread, the accessor returns `slot`; the call count
// starts again from zero.
void redirect(int* slot) noexcept;

// Accessor calls on this thread since the last redirect.
long calls() noexcept;

}  // namespace errno_double

#endif
