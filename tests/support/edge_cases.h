/* SPDX-License-Identifier: MIT */
// What the tests of the routine's behaviour share: the value a slot holds
// until the routine writes it, and the raw results worth a case of their own.
#ifndef TESTS_SUPPORT_EDGE_CASES_H
#define TESTS_SUPPORT_EDGE_CASES_H

#include <cstdint>
#include <ostream>

namespace routine {

// What an errno slot holds before a call: no error number, neither 0 nor -1,
// so a store of either shows.
inline constexpr int kUntouched = 0x5A5A5A5A;

inline constexpr long kFailed = -1;

struct EdgeCase {
    const char* name;
    unsigned long raw;
    long result;
    int error;  // what the slot holds afterwards
};

// A case in a test's output: its name.
inline void PrintTo(const EdgeCase& c, std::ostream* os) { *os << c.name; }

// The boundaries that matter, and the values a wrong test would misread:
// a signed `< 0` test, an off-by-one threshold, a test on the low 32 bits.
inline constexpr EdgeCase kEdgeCases[] = {
    {"zero", 0x0000000000000000, 0, kUntouched},
    {"one", 0x0000000000000001, 1, kUntouched},
    {"largest_positive", 0x7FFFFFFFFFFFFFFF, INT64_MAX, kUntouched},
    {"top_bit_only", 0x8000000000000000, INT64_MIN, kUntouched},
    {"far_below_error_range", 0xFFFFFFFF00000000, -4294967296, kUntouched},
    {"just_below_threshold", 0xFFFFFFFFFFFFEFFF, -4097, kUntouched},
    {"threshold", 0xFFFFFFFFFFFFF000, -4096, kUntouched},
    {"low_word_minus_one", 0x00000000FFFFFFFF, 4294967295, kUntouched},
    {"low_word_minus_4095", 0x00000000FFFFF001, 4294963201, kUntouched},
    {"high_word_clear_bit_32", 0xFFFFFFFEFFFFFFFF, -4294967297, kUntouched},
    {"minus_4095", 0xFFFFFFFFFFFFF001, kFailed, 4095},
    {"minus_4094", 0xFFFFFFFFFFFFF002, kFailed, 4094},
    {"minus_two", 0xFFFFFFFFFFFFFFFE, kFailed, 2},
    {"minus_one", 0xFFFFFFFFFFFFFFFF, kFailed, 1},
};

}  // namespace routine

#endif
