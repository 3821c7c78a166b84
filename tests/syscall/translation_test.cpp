// SPDX-License-Identifier: MIT
// Which raw results fail and what each one translates to.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "syscall/syscall.h"
#include "tests/support/edge_cases.h"
#include "tests/support/guarded_slot.h"

namespace {

using routine::kFailed;
using routine::kUntouched;

class Translation : public testing::TestWithParam<routine::EdgeCase> {};

TEST_P(Translation, ResultErrnoAndAccessorCalls) {
    const routine::EdgeCase& c = GetParam();
    GuardedSlot slot;

    const long result = __syscall_ret(c.raw);

    EXPECT_EQ(result, c.result);
    EXPECT_EQ(slot.value(), c.error);
    EXPECT_EQ(slot.accessor_calls(), c.result == kFailed ? 1 : 0);
    EXPECT_TRUE(slot.guards_intact());
}

INSTANTIATE_TEST_SUITE_P(EdgeCases, Translation, testing::ValuesIn(routine::kEdgeCases),
                         [](const testing::TestParamInfo<routine::EdgeCase>& param) { return param.param.name; });

// Every single-bit pattern, its complement, its negation and their
// neighbours: a failure exactly for -4095..-1 read as signed, otherwise the
// raw value back bit for bit with errno untouched and no accessor call.
std::vector<unsigned long> bit_patterns() {
    std::vector<unsigned long> raws;
    for (unsigned bit = 0; bit < 64; ++bit) {
        const unsigned long b = 1UL << bit;
        for (const unsigned long v : {b, ~b, 0 - b}) {
            raws.insert(raws.end(), {v - 1, v, v + 1});
        }
    }
    return raws;
}

TEST(TranslationSweep, FailsExactlyInTheErrorRange) {
    for (const unsigned long raw : bit_patterns()) {
        SCOPED_TRACE(testing::Message() << "raw 0x" << std::hex << raw);
        const auto as_signed = static_cast<std::int64_t>(raw);
        const bool in_error_range = as_signed >= -4095 && as_signed <= -1;
        GuardedSlot slot;

        const long result = __syscall_ret(raw);

        if (in_error_range) {
            EXPECT_EQ(result, kFailed);
            EXPECT_EQ(slot.value(), -as_signed);
            EXPECT_EQ(slot.accessor_calls(), 1);
        } else {
            EXPECT_EQ(static_cast<unsigned long>(result), raw);
            EXPECT_EQ(slot.value(), kUntouched);
            EXPECT_EQ(slot.accessor_calls(), 0);
        }
        EXPECT_TRUE(slot.guards_intact());
    }
}

}  // namespace
