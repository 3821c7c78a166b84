// Per-call instructions, memory reads and writes, and accessor calls of both
// paths, counted exactly by callgrind on the built routine.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "bench/measured.h"
#include "tests/support/callgrind.h"
#include "tests/support/routine_facts.h"

namespace {

constexpr long kCalls = 1000;

// The success path's floor in this build.
#if defined(__CET__) && (__CET__ & 1)
constexpr long kSuccessInstructions = routine::kSuccessInstructionsWithIbt;
#else
constexpr long kSuccessInstructions = routine::kSuccessInstructions;
#endif
using routine::kAccessor;

class CallCost : public testing::Test {
protected:
    void SetUp() override {
#ifndef __OPTIMIZE__
        GTEST_SKIP() << "unoptimized build: the per-call figures are promised for optimized code only";
#endif
        // The routine and any helper of its own: the functions whose code lies in its section.
        std::string error;
        functions_ = callgrind::section_functions(ROUTINE_ARCHIVE, routine::kSection, error);
        ASSERT_EQ(error, "");
        ASSERT_TRUE(functions_.count(routine::kSymbol));
    }

    // Self cost of the routine's own code over kCalls calls down `path`, and the calls it makes.
    callgrind::Cost measure(const char* path) {
        std::string error;
        const callgrind::Cost cost = callgrind::run(
            {CALL_COST_DRIVER, measured::kRoutine, path, std::to_string(kCalls)}, functions_, routine::kSymbol, error);
        EXPECT_EQ(error, "");
        return cost;
    }

    // The only calls allowed: the accessor, and a jump into the routine's
    // own helper, which callgrind counts as a call.
    bool allowed_callee(const std::string& callee) const { return callee == kAccessor || functions_.count(callee); }

    std::set<std::string> functions_;
};

TEST_F(CallCost, SuccessPathIsCompareBranchMoveReturn) {
    const callgrind::Cost cost = measure(measured::kSuccess);

    EXPECT_EQ(cost.instructions, kSuccessInstructions * kCalls);
    EXPECT_EQ(cost.reads, 1 * kCalls) << "only the return address is read";
    EXPECT_EQ(cost.writes, 0);
    for (const auto& [callee, calls] : cost.calls) ADD_FAILURE() << "calls " << callee << " " << calls << " times";
}

TEST_F(CallCost, FailurePathIsOneAccessorCallAndOneStore) {
    callgrind::Cost cost = measure(measured::kFailure);

    EXPECT_EQ(cost.calls[kAccessor], kCalls);
    EXPECT_LE(cost.writes, 3 * kCalls) << "slot store, return address, one saved register";
    EXPECT_GE(cost.writes, 1 * kCalls) << "the slot store at least";
    EXPECT_LE(cost.reads, 2 * kCalls) << "the saved register and the return address; never the slot";
    for (const auto& [callee, calls] : cost.calls) {
        EXPECT_TRUE(allowed_callee(callee)) << "calls " << callee << " " << calls << " times";
    }
}

}  // namespace
