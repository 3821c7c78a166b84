// SPDX-License-Identifier: MIT
// The comparison of the model with the CPU checks itself: two equal steps
// agree, and a difference put into any one field of the model's step, each
// register, rip, each flag compared, each byte of memory and the signal, is
// reported as that field and no other; a flag left out is not compared.
#include "tests/verify/x86/step_comparison.h"

#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <string>
#include <vector>

#include "verify/report/hex.h"

namespace syscall_ret::verify::x86 {
namespace {

ConcreteStep sample() {
    ConcreteStep s;
    for (unsigned r = 0; r < kRegisterCount; ++r) s.state.gpr[r] = 0x0123456789ABCDEF * (r + 1);
    s.state.rip = 0x10000000007;
    s.state.flags = kCarry | kZero;
    s.memory.base = 0x20000000000;
    s.memory.bytes.resize(1024);
    for (std::size_t i = 0; i < s.memory.bytes.size(); ++i) s.memory.bytes[i] = static_cast<std::uint8_t>(i * 7);
    return s;
}

struct Perturbation {
    std::string field;
    std::function<void(ConcreteStep&)> apply;
};

std::vector<Perturbation> perturbations() {
    std::vector<Perturbation> all;
    for (unsigned r = 0; r < kRegisterCount; ++r) {
        all.push_back({kRegisterNames[r], [r](ConcreteStep& s) { s.state.gpr[r] ^= 1ULL << (r * 4 + 1); }});
    }
    all.push_back({"rip", [](ConcreteStep& s) { s.state.rip += 1; }});
    all.push_back({"signal", [](ConcreteStep& s) { s.signal = SIGSEGV; }});
    const std::pair<unsigned, const char*> flags[] = {{kCarry, "CF"}, {kParity, "PF"}, {kAdjust, "AF"},
                                                      {kZero, "ZF"},  {kSign, "SF"},   {kOverflow, "OF"}};
    // By pair, not by binding: clang 14 captures no structured binding.
    for (const auto& flag : flags) {
        const unsigned bit = flag.first;
        all.push_back({flag.second, [bit](ConcreteStep& s) { s.state.flags ^= bit; }});
    }
    for (std::size_t i = 0; i < 1024; ++i) {
        all.push_back({"memory +" + hex(i), [i](ConcreteStep& s) { s.memory.bytes[i] ^= 0x10; }});
    }
    all.push_back({"memory base", [](ConcreteStep& s) { s.memory.base += 8; }});
    all.push_back({"memory size", [](ConcreteStep& s) { s.memory.bytes.pop_back(); }});
    return all;
}

TEST(StepComparison, EqualStepsAgree) { EXPECT_TRUE(step_differences(sample(), sample(), kArithmeticFlags).empty()); }

TEST(StepComparison, ReportsADifferenceInEachFieldAsThatField) {
    for (const Perturbation& p : perturbations()) {
        ConcreteStep model = sample();
        p.apply(model);
        EXPECT_EQ(step_differences(model, sample(), kArithmeticFlags), std::vector<std::string>{p.field}) << p.field;
        EXPECT_EQ(step_differences(sample(), model, kArithmeticFlags), std::vector<std::string>{p.field}) << p.field;
    }
}

TEST(StepComparison, LeavesOutTheFlagsNotCompared) {
    const std::pair<unsigned, const char*> flags[] = {{kCarry, "CF"}, {kParity, "PF"}, {kAdjust, "AF"},
                                                      {kZero, "ZF"},  {kSign, "SF"},   {kOverflow, "OF"}};
    for (const auto& [bit, name] : flags) {
        ConcreteStep model = sample();
        model.state.flags ^= kArithmeticFlags;
        std::vector<std::string> others;
        for (const auto& [other, other_name] : flags) {
            if (other != bit) others.push_back(other_name);
        }
        EXPECT_EQ(step_differences(model, sample(), kArithmeticFlags & ~bit), others) << name;
    }
}

}  // namespace
}  // namespace syscall_ret::verify::x86
