// SPDX-License-Identifier: MIT
// Per-call instructions, memory reads and writes, and accessor calls of both
// paths, counted exactly by callgrind on the built routine.
#include <gtest/gtest.h>

#include <iostream>
#include <optional>
#include <set>
#include <string>

#include "bench/callgrind.h"
#include "bench/measured.h"
#include "verify/elf/elf_view.h"
#include "verify/rules/compilers.h"
#include "verify/rules/routine_facts.h"

namespace {

using namespace syscall_ret::verify;

constexpr long kCalls = 1000;

const RoutineFacts& kFacts = syscall_ret_facts();

class CallCost : public testing::Test {
protected:
    void SetUp() override {
        // The routine and any helper of its own: the functions whose code lies in its section.
        std::string error;
        functions_ = callgrind::section_functions(ROUTINE_ARCHIVE, kFacts.section, error);
        ASSERT_EQ(error, "");
        ASSERT_TRUE(functions_.count(kFacts.symbol));
        // Every build, Debug included, is held to the success path's ceiling
        // for the compiler it used, with the entry's endbr64 when the object
        // carries the IBT mark.
        const ElfView elf = read_elf(ROUTINE_ARCHIVE, error);
        ASSERT_EQ(error, "");
        const std::optional<std::string> compiler = compiler_named(ROUTINE_COMPILER);
        ASSERT_TRUE(compiler.has_value()) << "no ceilings known for " << ROUTINE_COMPILER;
        const std::optional<PathCeilings> ceilings = promised_ceilings(kFacts, *compiler, elf, error);
        ASSERT_TRUE(ceilings.has_value()) << error;
        success_instructions_ = ceilings->success_instructions;
    }

    // Self cost of the routine's own code over kCalls calls down `path`, and the calls it makes.
    callgrind::Cost measure(const char* path) {
        std::string error;
        const callgrind::Cost cost = callgrind::run(
            {CALL_COST_DRIVER, measured::kRoutine, path, std::to_string(kCalls)}, functions_, kFacts.symbol, error);
        EXPECT_EQ(error, "");
        return cost;
    }

    // Self cost of a wrapper's own code over kCalls successful calls.
    static callgrind::Cost measure_wrapper(const char* wrapper) {
        std::string error;
        const callgrind::Cost cost = callgrind::run(
            {CALL_COST_DRIVER, wrapper, measured::kSuccess, std::to_string(kCalls)}, {wrapper}, wrapper, error);
        EXPECT_EQ(error, "");
        EXPECT_EQ(cost.entries, kCalls);
        return cost;
    }

    // The only calls allowed: the accessor, and a jump into the routine's
    // own helper, which callgrind counts as a call.
    bool allowed_callee(const std::string& callee) const {
        return callee == kFacts.accessor || functions_.count(callee);
    }

    std::set<std::string> functions_;
    long success_instructions_ = 0;
};

TEST_F(CallCost, SuccessPathIsCompareBranchMoveReturn) {
    const callgrind::Cost cost = measure(measured::kSuccess);

    EXPECT_EQ(cost.instructions, success_instructions_ * kCalls);
    EXPECT_EQ(cost.reads, 1 * kCalls) << "only the return address is read";
    EXPECT_EQ(cost.writes, 0);
    for (const auto& [callee, calls] : cost.calls) ADD_FAILURE() << "calls " << callee << " " << calls << " times";
}

TEST_F(CallCost, FailurePathIsOneAccessorCallAndOneStore) {
    callgrind::Cost cost = measure(measured::kFailure);

    EXPECT_EQ(cost.calls[kFacts.accessor], kCalls);
    EXPECT_LE(cost.writes, 3 * kCalls) << "slot store, return address, one saved register";
    EXPECT_GE(cost.writes, 1 * kCalls) << "the slot store at least";
    EXPECT_LE(cost.reads, 2 * kCalls) << "the saved register and the return address; never the slot";
    for (const auto& [callee, calls] : cost.calls) {
        EXPECT_TRUE(allowed_callee(callee)) << "calls " << callee << " " << calls << " times";
    }
}

// What a wrapper's return type costs around the routine, per call. GCC's
// int wrapper calls it where the long one jumps into it: the return address
// written and read back. Where the long wrapper is a bare jump, the int one
// is sub, call, add and ret, or with a frame pointer push, mov, call, pop
// and ret; where both have a frame (a stack protector), the int one costs
// the call's write and read more; where the flags make both call it
// (-finstrument-functions), they cost the same. clang's jump from either,
// or call from both, alike.
TEST_F(CallCost, IntWrapperCostsWhatItsCompilerMakesOfIt) {
    callgrind::Cost wide = measure_wrapper(measured::kLongWrapper);
    callgrind::Cost narrow = measure_wrapper(measured::kIntWrapper);
    std::cout << "per call: long wrapper " << wide.instructions / kCalls << " instructions, " << wide.reads / kCalls
              << " reads, " << wide.writes / kCalls << " writes; int wrapper " << narrow.instructions / kCalls
              << " instructions, " << narrow.reads / kCalls << " reads, " << narrow.writes / kCalls << " writes\n";
    EXPECT_EQ(wide.calls[kFacts.symbol], kCalls);
    EXPECT_EQ(narrow.calls[kFacts.symbol], kCalls);
    if (std::string(WRAPPER_COMPILER) == "GNU") {
        if (wide.writes == 0) {
            EXPECT_GE(narrow.instructions, wide.instructions + 3 * kCalls);
            EXPECT_LE(narrow.instructions, wide.instructions + 4 * kCalls);
            EXPECT_GE(narrow.writes, kCalls);
            EXPECT_LE(narrow.writes, 2 * kCalls);
            EXPECT_EQ(narrow.reads, narrow.writes);
        } else if (narrow.instructions != wide.instructions) {
            EXPECT_EQ(narrow.writes, wide.writes + kCalls);
            EXPECT_EQ(narrow.reads, wide.reads + kCalls);
        } else {
            EXPECT_EQ(narrow.writes, wide.writes);
            EXPECT_EQ(narrow.reads, wide.reads);
        }
    } else {
        EXPECT_EQ(narrow.instructions, wide.instructions);
        EXPECT_EQ(narrow.reads, wide.reads);
        EXPECT_EQ(narrow.writes, wide.writes);
    }
}

}  // namespace
