/* SPDX-License-Identifier: MIT */
// Every rule the verifier holds an object to, each with one name, made from
// the one list in rules.def; a broken rule is printed under its name. The
// heading groups them: the object contract's rules are their own, a module's
// are under "module", the translation proof's under "translation proof".
#ifndef VERIFY_REPORT_RULE_H
#define VERIFY_REPORT_RULE_H

#include <string>

namespace syscall_ret::verify {

enum class Rule : unsigned {
#define SYSCALL_RET_RULE(id, name, meaning) id,
#include "verify/report/rules.def"
#undef SYSCALL_RET_RULE
};

inline constexpr unsigned kRuleCount = 0
#define SYSCALL_RET_RULE(id, name, meaning) +1
#include "verify/report/rules.def"
#undef SYSCALL_RET_RULE
    ;

// The rule's one name, as a fixture names it: the heading, then for a rule
// of the proof "/" and what it holds, e.g. "translation proof/aligned call".
const char* rule_name(Rule rule);
// The group a rule belongs to: "routine symbol", "module", "translation proof".
std::string rule_heading(Rule rule);

}  // namespace syscall_ret::verify

#endif
