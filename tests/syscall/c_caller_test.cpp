// The routine called from C, with the platform's errno accessor.
#include <gtest/gtest.h>

#include "tests/syscall/c_caller.h"

namespace {

constexpr int kUnchanged = 77;

struct Case {
    const char* name;
    unsigned long raw;
    long result;
    int error;
};

constexpr Case kCases[] = {
    {"zero", 0x0000000000000000, 0, kUnchanged},
    {"threshold", 0xFFFFFFFFFFFFF000, -4096, kUnchanged},
    {"top_bit_only", 0x8000000000000000, INT64_MIN, kUnchanged},
    {"minus_4095", 0xFFFFFFFFFFFFF001, -1, 4095},
    {"minus_one", 0xFFFFFFFFFFFFFFFF, -1, 1},
};

class CCaller : public testing::TestWithParam<Case> {};

TEST_P(CCaller, TranslatesThroughTheHeader) {
    const Case& c = GetParam();
    c_caller_set_errno(kUnchanged);

    EXPECT_EQ(c_caller_translate(c.raw), c.result);
    EXPECT_EQ(c_caller_errno(), c.error);
}

INSTANTIATE_TEST_SUITE_P(Results, CCaller, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& param) { return param.param.name; });

}  // namespace
