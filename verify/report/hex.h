/* SPDX-License-Identifier: MIT */
// Addresses and values in the verifier's messages: 0x, then lower-case hex.
#ifndef VERIFY_REPORT_HEX_H
#define VERIFY_REPORT_HEX_H

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <string>

namespace syscall_ret::verify {

inline std::string hex(std::uint64_t value) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%" PRIx64, value);
    return text;
}

}  // namespace syscall_ret::verify

#endif
