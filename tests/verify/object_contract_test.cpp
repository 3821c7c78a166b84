// The object contract against hand-written objects: it finds nothing in the
// right one, and names exactly the rules each faulty one breaks.
#include <gtest/gtest.h>

#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "verify/elf_view.h"
#include "verify/object_contract.h"
#include "verify/routine_facts.h"

namespace syscall_ret::verify {
namespace {

struct Case {
    const char* form;
    const char* object;
    std::set<std::string> rules;  // the rules its violations name; empty for the right form
};

#define FIXTURE(form) #form, CONTRACT_FIXTURE_##form

const Case kCases[] = {
    {FIXTURE(right), {}},
    {FIXTURE(weak_routine), {contract::kRoutineSymbol}},
    {FIXTURE(exported_routine), {contract::kRoutineSymbol}},
    {FIXTURE(untyped_routine), {contract::kRoutineSymbol}},
    {FIXTURE(missing_routine), {contract::kRoutineSymbol}},
    {FIXTURE(second_section), {contract::kRoutineSection}},
    // Code is loaded, so code elsewhere is also loaded data.
    {FIXTURE(code_elsewhere), {contract::kCodeElsewhere, contract::kData}},
    {FIXTURE(data), {contract::kData}},
    {FIXTURE(exported_accessor), {contract::kUndefined}},
    {FIXTURE(other_callee), {contract::kUndefined, contract::kRelocations}},
    {FIXTURE(defined_accessor),
     {contract::kUndefined, contract::kRelocations, contract::kCodeElsewhere, contract::kData}},
    {FIXTURE(accessor_jump), {contract::kRelocations}},
    {FIXTURE(accessor_addend), {contract::kRelocations}},
    {FIXTURE(absolute_accessor), {contract::kRelocations}},
    {FIXTURE(accessor_through_got), {contract::kRelocations}},
    {FIXTURE(address_in_data), {contract::kRelocations, contract::kData}},
    {FIXTURE(weak_helper), {contract::kHelpers}},
    {FIXTURE(exported_helper), {contract::kHelpers}},
    {FIXTURE(grouped), {contract::kGroup}},
    {FIXTURE(exception_table), {contract::kCxxRuntime}},
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.form; }

class ObjectContract : public testing::TestWithParam<Case> {};

TEST_P(ObjectContract, NamesEachBrokenRule) {
    const Case& c = GetParam();
    std::string error;
    const ElfView elf = read_elf(c.object, error);
    ASSERT_EQ(error, "");

    const std::vector<std::string> violations = object_contract_violations(elf, syscall_ret_facts());

    std::string all;
    std::set<std::string> rules;
    for (const std::string& v : violations) {
        all += v + "\n";
        rules.insert(violated_rule(v));
        EXPECT_GT(v.size(), violated_rule(v).size() + 2) << "a violation that says nothing but its rule: " << v;
    }
    EXPECT_EQ(rules, c.rules) << "reported:\n" << all;
}

INSTANTIATE_TEST_SUITE_P(HandWrittenObjects, ObjectContract, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& param) { return param.param.form; });

// Each rule is shown broken by one of the objects above.
TEST(ObjectContractCases, BreakEveryRule) {
    std::set<std::string> broken;
    for (const Case& c : kCases) broken.insert(c.rules.begin(), c.rules.end());
    for (const char* rule : contract::kRules) EXPECT_TRUE(broken.count(rule)) << "no object breaks: " << rule;
}

}  // namespace
}  // namespace syscall_ret::verify
