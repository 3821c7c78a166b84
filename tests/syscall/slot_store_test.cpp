// SPDX-License-Identifier: MIT
// The failure path writes the four bytes of the slot and nothing around them.
#include <gtest/gtest.h>

#include <string>

#include "syscall/syscall.h"
#include "tests/support/guarded_slot.h"

namespace {

struct Case {
    unsigned long raw;
    unsigned char slot_bytes[4];  // little-endian error number
};

// Error numbers whose bytes tell a 1-, 2- and 8-byte store from a 4-byte one.
constexpr Case kCases[] = {
    {0xFFFFFFFFFFFFFFFF, {0x01, 0x00, 0x00, 0x00}}, {0xFFFFFFFFFFFFFF81, {0x7F, 0x00, 0x00, 0x00}},
    {0xFFFFFFFFFFFFFF01, {0xFF, 0x00, 0x00, 0x00}}, {0xFFFFFFFFFFFFFF00, {0x00, 0x01, 0x00, 0x00}},
    {0xFFFFFFFFFFFFF001, {0xFF, 0x0F, 0x00, 0x00}},
};

// "error_4095": the error number the raw result stands for.
std::string case_name(const Case& c) { return "error_" + std::to_string(0 - c.raw); }

void PrintTo(const Case& c, std::ostream* os) { *os << case_name(c); }

class SlotStore : public testing::TestWithParam<Case> {};

TEST_P(SlotStore, ChangesOnlyTheFourSlotBytes) {
    const Case& c = GetParam();
    GuardedSlot slot;

    __syscall_ret(c.raw);

    GuardedSlot::Image expected;
    expected.fill(GuardedSlot::kGuard);
    for (std::size_t i = 0; i < 4; ++i) expected[GuardedSlot::kGuardBytes + i] = c.slot_bytes[i];
    EXPECT_EQ(slot.image(), expected);
}

INSTANTIATE_TEST_SUITE_P(ErrorNumbers, SlotStore, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& param) { return case_name(param.param); });

}  // namespace
