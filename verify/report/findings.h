/* SPDX-License-Identifier: MIT */
// The findings a check keeps, however many the input makes: of each rule
// the first few, in their order, and after them how many more there were.
#ifndef VERIFY_REPORT_FINDINGS_H
#define VERIFY_REPORT_FINDINGS_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "verify/report/violation.h"

namespace syscall_ret::verify {

// The findings of one rule a verdict lists; the rest are counted.
constexpr std::size_t kFindingsShown = 10;

class Findings {
public:
    void add(Violation v);
    // Each rule's first findings, in the order they came, and after each
    // rule's last one, where there were more, a finding that counts them.
    std::vector<Violation> take();

private:
    std::vector<Violation> shown_;
    std::array<std::uint64_t, kRuleCount> seen_{};  // by rule, shown or not
    std::array<std::uint64_t, kRuleCount> left_{};  // by rule, not shown
};

// `all` as Findings keeps them.
std::vector<Violation> capped(std::vector<Violation> all);

}  // namespace syscall_ret::verify

#endif
