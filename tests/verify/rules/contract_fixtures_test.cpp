// SPDX-License-Identifier: MIT
// The object contract on its fixtures, through the whole check of an
// object: it finds nothing in the right ones, and names exactly the rules
// each wrong one's file expects.
#include <elf.h>
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "tests/support/scratch_dir.h"
#include "tests/verify/fixtures/fixtures.h"
#include "tests/verify/fixtures/rewrites.h"
#include "verify/command/check_object.h"
#include "verify/command/options.h"
#include "verify/elf/elf_view.h"
#include "verify/report/violation.h"
#include "verify/rules/routine_facts.h"

namespace syscall_ret::verify {
namespace {

class ObjectContract : public testing::TestWithParam<Fixture> {};

TEST_P(ObjectContract, NamesEachBrokenRule) {
    const Fixture& f = GetParam();
    ASSERT_EQ(f.error, "") << f.source;
    std::string error;
    ElfView elf = read_elf(f.object, error);
    ASSERT_EQ(error, "");
    if (!f.rewrite.empty()) {
        std::vector<char> file(elf.image.begin(), elf.image.end());
        ASSERT_EQ(rewrite_fixture(f.rewrite, file, elf), "");
        const ScratchDir dir;
        const std::string path = dir.file(f.name + ".o");
        std::ofstream(path, std::ios::binary).write(file.data(), static_cast<std::streamsize>(file.size()));
        elf = read_elf(path, error);
        if (!f.unreadable.empty()) {
            EXPECT_NE(error.find(f.unreadable), std::string::npos) << "the reader says: " << error;
            return;
        }
        ASSERT_EQ(error, "");
    }
    ASSERT_EQ(f.unreadable, "") << "a form the reader refuses is a rewrite of a right object";
    std::string error_in_options;
    const auto line = parse_command_line(f.verify, error_in_options);
    ASSERT_TRUE(line) << f.source << ": " << error_in_options;
    VerifyOptions options = line->options;
    options.ceilings = false;  // hand-written: no compiler's ceilings

    const Verdict verdict = check_routine(elf, f.object, "", syscall_ret_facts(), options);

    ASSERT_EQ(verdict.error, "");
    // A right form keeps every rule, the proof's too; a wrong one breaks the
    // contract's rules it names. What the proof says of a wrong object is
    // the proof's fixtures' to show.
    std::string all;
    std::set<Rule> rules;
    for (const Violation& v : verdict.broken) {
        all += describe(v) + "\n";
        EXPECT_NE(v.what, "") << "a violation that says nothing but its rule: " << rule_name(v.rule);
        if (f.expect.empty() || rule_heading(v.rule) != "translation proof") rules.insert(v.rule);
    }
    std::string expected;
    for (const Rule r : f.expect) expected += std::string(rule_name(r)) + "\n";
    std::string found;
    for (const Rule r : rules) found += std::string(rule_name(r)) + "\n";
    EXPECT_EQ(found, expected) << "reported:\n" << all;
}

INSTANTIATE_TEST_SUITE_P(HandWrittenObjects, ObjectContract, testing::ValuesIn(contract_fixtures()),
                         [](const testing::TestParamInfo<Fixture>& param) { return param.param.name; });

// Each of the contract's rules is shown broken by one of the fixtures.
TEST(ObjectContractFixtures, BreakEveryRule) {
    std::set<Rule> broken;
    for (const Fixture& f : contract_fixtures()) broken.insert(f.expect.begin(), f.expect.end());
    for (unsigned r = 0; r < kRuleCount; ++r) {
        const Rule rule = static_cast<Rule>(r);
        // The proof's rules have fixtures of their own, a module's and its
        // callers' their links and code.
        const std::string heading = rule_heading(rule);
        if (heading == "translation proof" || heading == "module" || heading == "callers") continue;
        EXPECT_TRUE(broken.count(rule)) << "no fixture breaks: " << rule_name(rule);
    }
}

}  // namespace
}  // namespace syscall_ret::verify
