// Addresses and values in the test tools' messages: 0x, then lower-case hex.
#ifndef TESTS_SUPPORT_HEX_H
#define TESTS_SUPPORT_HEX_H

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <string>

inline std::string hex(std::uint64_t value) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%" PRIx64, value);
    return text;
}

#endif
