// SPDX-License-Identifier: MIT
#include "verify/report/rule.h"

namespace syscall_ret::verify {

namespace {

// By Rule, from the same list: an entry without a name does not compile.
constexpr const char* kNames[] = {
#define SYSCALL_RET_RULE(id, name, meaning) name,
#include "verify/report/rules.def"
#undef SYSCALL_RET_RULE
};
static_assert(sizeof kNames / sizeof kNames[0] == kRuleCount);

}  // namespace

// The enum value is used as the index with no range check, so kNames and Rule must keep the same
// order and length: Rule::elf_class is 0 and gives "ELF class". An entry added to the enum without
// its string shifts every later name by one and leaves a null pointer at the table's end, which
// rule_heading would then turn into a std::string.
const char* rule_name(Rule rule) { return kNames[static_cast<unsigned>(rule)]; }

std::string rule_heading(Rule rule) {
    const std::string name = rule_name(rule);
    // Without a '/', find gives npos and substr keeps the whole name, so "stack note" is its own
    // heading; "module/IBT entry" is cut at position 6 to "module".
    return name.substr(0, name.find('/'));
}

}  // namespace syscall_ret::verify
