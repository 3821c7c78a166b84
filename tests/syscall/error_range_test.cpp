// SPDX-License-Identifier: MIT
// Every one of the 4095 failing raw results.
#include <gtest/gtest.h>

#include "syscall/syscall.h"
#include "tests/support/guarded_slot.h"

namespace {

TEST(ErrorRange, EveryValueFailsWithItsErrorNumber) {
    for (int error = 1; error <= 4095; ++error) {
        SCOPED_TRACE(testing::Message() << "error " << error);
        const unsigned long raw = 0UL - static_cast<unsigned long>(error);
        GuardedSlot slot;

        const long result = __syscall_ret(raw);

        // -1 in all 64 bits, not a 32-bit -1 widened without sign.
        EXPECT_EQ(static_cast<unsigned long>(result), 0xFFFFFFFFFFFFFFFF);
        EXPECT_EQ(slot.value(), error);
        EXPECT_EQ(slot.accessor_calls(), 1);
    }
}

}  // namespace
