// SPDX-License-Identifier: MIT
#include "verify/report/violation.h"

#include "verify/report/hex.h"

namespace syscall_ret::verify {

// Joins the rule's name and the text, then appends the input in hex, worded by shows, if one is
// set.
std::string describe(const Violation& v) {
    std::string text = std::string(rule_name(v.rule)) + ": " + v.what;
    if (v.input) text += (v.shows == Violation::Shows::path ? ", on the path of raw " : ", for raw ") + hex(*v.input);
    return text;
}

}  // namespace syscall_ret::verify
