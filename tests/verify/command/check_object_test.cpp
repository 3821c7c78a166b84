// SPDX-License-Identifier: MIT
// The check as the command runs it reads its input once, finds the
// routine's code once and explores it once, the unwind check and the
// translation proof both observing that one exploration.
#include <gtest/gtest.h>

#include <string>

#include "tests/verify/fixtures/fixtures.h"
#include "verify/command/check_object.h"
#include "verify/report/violation.h"
#include "verify/rules/routine_facts.h"

namespace syscall_ret::verify {
namespace {

void expect_once(const std::string& path, const VerifyOptions& options) {
    const Verdict verdict = check_object(path, syscall_ret_facts(), options);
    ASSERT_EQ(verdict.error, "");
    std::string all;
    for (const Violation& v : verdict.broken) all += describe(v) + "\n";
    EXPECT_EQ(all, "");
    EXPECT_EQ(verdict.work.reads, 1);
    EXPECT_EQ(verdict.work.code_finds, 1);
    EXPECT_EQ(verdict.work.explorations, 1);
    // One exploration of two paths that share their first instructions runs
    // those once: fewer instructions than the paths hold together.
    ASSERT_EQ(verdict.paths.size(), 2U);
    EXPECT_LT(verdict.work.instructions, verdict.paths[0].instructions + verdict.paths[1].instructions);
    EXPECT_GT(verdict.work.queries, 0);
}

TEST(CheckObject, ReadsFindsAndExploresOnceOnTheRoutineOfThisBuild) {
    VerifyOptions options;
    options.compiler = ROUTINE_COMPILER;
    expect_once(ROUTINE_ARCHIVE, options);
}

TEST(CheckObject, ReadsFindsAndExploresOnceOnTheRightFixture) {
    VerifyOptions options;
    options.ceilings = false;
    expect_once(contract_fixture("right").object, options);
}

}  // namespace
}  // namespace syscall_ret::verify
