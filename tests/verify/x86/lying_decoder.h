/* SPDX-License-Identifier: MIT */
// A decoder whose second reading lies: Zydis's reading of each instruction,
// changed by the lie, so that a test sees the disagreement caught.
#ifndef TESTS_VERIFY_X86_LYING_DECODER_H
#define TESTS_VERIFY_X86_LYING_DECODER_H

#include <functional>
#include <utility>

#include "verify/x86/decoder.h"

namespace syscall_ret::verify::x86 {

class LyingDecoder : public Decoder {
public:
    explicit LyingDecoder(std::function<void(Reading&)> lie) : lie_(std::move(lie)) {}

protected:
    std::optional<Reading> second_reading(std::span<const std::uint8_t> code, std::uint64_t at) const override {
        std::optional<Reading> r = Decoder::second_reading(code, at);
        if (r) lie_(*r);
        return r;
    }

private:
    std::function<void(Reading&)> lie_;
};

}  // namespace syscall_ret::verify::x86

#endif
