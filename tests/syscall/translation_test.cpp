// Which raw results fail and what each one translates to.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "syscall/syscall.h"
#include "tests/support/guarded_slot.h"

namespace {

constexpr long kFailed = -1;
constexpr int kUnchanged = GuardedSlot::kUntouched;

struct Case {
    const char* name;
    unsigned long raw;
    long result;
    int error;  // what the slot holds afterwards
};

// The boundaries that matter, and the values a wrong test would misread:
// a signed `< 0` test, an off-by-one threshold, a test on the low 32 bits.
constexpr Case kCases[] = {
    {"zero", 0x0000000000000000, 0, kUnchanged},
    {"one", 0x0000000000000001, 1, kUnchanged},
    {"largest_positive", 0x7FFFFFFFFFFFFFFF, INT64_MAX, kUnchanged},
    {"top_bit_only", 0x8000000000000000, INT64_MIN, kUnchanged},
    {"far_below_error_range", 0xFFFFFFFF00000000, -4294967296, kUnchanged},
    {"just_below_threshold", 0xFFFFFFFFFFFFEFFF, -4097, kUnchanged},
    {"threshold", 0xFFFFFFFFFFFFF000, -4096, kUnchanged},
    {"low_word_minus_one", 0x00000000FFFFFFFF, 4294967295, kUnchanged},
    {"low_word_minus_4095", 0x00000000FFFFF001, 4294963201, kUnchanged},
    {"high_word_clear_bit_32", 0xFFFFFFFEFFFFFFFF, -4294967297, kUnchanged},
    {"minus_4095", 0xFFFFFFFFFFFFF001, kFailed, 4095},
    {"minus_4094", 0xFFFFFFFFFFFFF002, kFailed, 4094},
    {"minus_two", 0xFFFFFFFFFFFFFFFE, kFailed, 2},
    {"minus_one", 0xFFFFFFFFFFFFFFFF, kFailed, 1},
};

class Translation : public testing::TestWithParam<Case> {};

TEST_P(Translation, ResultErrnoAndAccessorCalls) {
    const Case& c = GetParam();
    GuardedSlot slot;

    const long result = __syscall_ret(c.raw);

    EXPECT_EQ(result, c.result);
    EXPECT_EQ(slot.value(), c.error);
    EXPECT_EQ(slot.accessor_calls(), c.result == kFailed ? 1 : 0);
    EXPECT_TRUE(slot.guards_intact());
}

INSTANTIATE_TEST_SUITE_P(EdgeCases, Translation, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& param) { return param.param.name; });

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
            EXPECT_EQ(slot.value(), kUnchanged);
            EXPECT_EQ(slot.accessor_calls(), 0);
        }
        EXPECT_TRUE(slot.guards_intact());
    }
}

}  // namespace
