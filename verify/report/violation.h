/* SPDX-License-Identifier: MIT */
// A broken rule, as data: which rule, where, what breaks it, and an input
// that shows it where there is one. A verdict is a list of them.
#ifndef VERIFY_REPORT_VIOLATION_H
#define VERIFY_REPORT_VIOLATION_H

#include <cstdint>
#include <optional>
#include <string>

#include "verify/report/rule.h"

namespace syscall_ret::verify {

struct Violation {
    Rule rule;
    std::string what;  // for people: what breaks it, placed in words
    // For machines: the offset in the routine's section of the instruction
    // it is found at, where it is found at one.
    std::optional<std::uint64_t> at{};
    // A raw result that shows it: one that takes the path it is found on,
    // or one for which a claim of the path is false.
    std::optional<std::uint64_t> input{};
    enum class Shows { path, claim } shows = Shows::path;
    // For the one finding that counts those of its rule a verdict leaves
    // out (findings.h): how many.
    std::uint64_t more = 0;
};

// "<rule name>: <what>", then the input: ", on the path of raw 0x.." or
// ", for raw 0x..".
std::string describe(const Violation& v);

}  // namespace syscall_ret::verify

#endif
