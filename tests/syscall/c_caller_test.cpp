// SPDX-License-Identifier: MIT
// The routine called from C, with the platform's errno accessor.
#include <gtest/gtest.h>

#include "tests/support/edge_cases.h"
#include "tests/syscall/c_caller.h"

namespace {

class CCaller : public testing::TestWithParam<routine::EdgeCase> {};

TEST_P(CCaller, TranslatesThroughTheHeader) {
    const routine::EdgeCase& c = GetParam();
    c_caller_set_errno(routine::kUntouched);

    EXPECT_EQ(c_caller_translate(c.raw), c.result);
    EXPECT_EQ(c_caller_errno(), c.error);
}

INSTANTIATE_TEST_SUITE_P(Results, CCaller, testing::ValuesIn(routine::kEdgeCases),
                         [](const testing::TestParamInfo<routine::EdgeCase>& param) { return param.param.name; });

}  // namespace
