// SPDX-License-Identifier: MIT
#include "verify/report/findings.h"

#include <string>

namespace syscall_ret::verify {

// Sorts incoming violations, rule by rule, into those to show and those merely counted. take()
// then joins them, shown ones in order of arrival and each rule's count after its last, and leaves
// the object empty again. A count made by an earlier cap is added to the totals, so capped() also
// works on a list that was capped before.
void Findings::add(Violation v) {
    const auto rule = static_cast<std::size_t>(v.rule);
    if (v.more != 0) {  // a count an earlier cap made
        seen_[rule] += v.more;
        left_[rule] += v.more;
    } else if (seen_[rule]++ < kFindingsShown) {
        shown_.push_back(std::move(v));
    } else {
        ++left_[rule];
    }
}

std::vector<Violation> Findings::take() {
    std::array<std::size_t, kRuleCount> last{};  // one past each rule's last shown
    for (std::size_t i = 0; i < shown_.size(); ++i) last[static_cast<std::size_t>(shown_[i].rule)] = i + 1;
    std::vector<Violation> all;
    std::array<bool, kRuleCount> counted{};
    const auto count = [&](std::size_t rule) {
        if (left_[rule] == 0 || counted[rule]) return;
        counted[rule] = true;
        Violation v{static_cast<Rule>(rule), "and " + std::to_string(left_[rule]) + " more, not listed"};
        v.more = left_[rule];
        all.push_back(std::move(v));
    };
    for (std::size_t i = 0; i < shown_.size(); ++i) {
        const auto rule = static_cast<std::size_t>(shown_[i].rule);
        all.push_back(std::move(shown_[i]));
        if (last[rule] == i + 1) count(rule);
    }
    // Catches a rule with a count but no shown finding, as when add() got nothing but an earlier
    // cap's count for it.
    for (std::size_t rule = 0; rule < kRuleCount; ++rule) count(rule);
    *this = Findings();
    return all;
}

std::vector<Violation> capped(std::vector<Violation> all) {
    Findings findings;
    for (Violation& v : all) findings.add(std::move(v));
    return findings.take();
}

}  // namespace syscall_ret::verify
