// SPDX-License-Identifier: MIT
// The check as the command runs it reads its input once, finds the
// routine's code once and explores it once, the unwind check and the
// translation proof both observing that one exploration.
#include <gtest/gtest.h>

#include <string>

#include "tests/verify/fixtures/fixtures.h"
#include "verify/command/check_object.h"
#include "verify/report/findings.h"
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

namespace syscall_ret::verify {
namespace {

// Of each rule the first ten findings, in their order, then one that counts
// the rest; capping again changes nothing.
TEST(Findings, KeepTheFirstOfEachRuleAndCountTheRest) {
    std::vector<Violation> all;
    for (char i = 0; i < 25; ++i) all.push_back({Rule::debug_info, std::string(1, static_cast<char>('a' + i))});
    all.insert(all.begin() + 3, {Rule::unwind_tables, "u"});
    const std::vector<Violation> kept = capped(all);
    std::string seen;
    for (const Violation& v : kept) seen.append(v.what).append(";");
    EXPECT_EQ(seen, "a;b;c;u;d;e;f;g;h;i;j;and 15 more, not listed;");
    ASSERT_EQ(kept.size(), 12U);
    EXPECT_EQ(kept.back().more, 15U);
    std::string again;
    for (const Violation& v : capped(kept)) again.append(v.what).append(";");
    EXPECT_EQ(again, seen);
}

}  // namespace
}  // namespace syscall_ret::verify
