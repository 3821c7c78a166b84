// The model against the CPU: every accepted form, from the same states with
// edge and random operands and flags, leaves the same registers, rip, memory
// and signal on both, and the same flags but those the architecture leaves
// undefined.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "tests/verify/x86/cpu_step.h"
#include "verify/hex.h"
#include "verify/x86/concrete_step.h"
#include "verify/x86/decoder.h"
#include "verify/x86/state.h"

namespace syscall_ret::verify::x86 {
namespace {

constexpr int kStatesPerForm = 24;
constexpr std::size_t kWindowBytes = 1024;

// Values where carries, overflows, signs and the 32-bit boundary turn.
constexpr std::uint64_t kEdges[] = {0,
                                    1,
                                    0x7F,
                                    0x80,
                                    0xFF,
                                    0x7FFFFFFF,
                                    0x80000000,
                                    0xFFFFFFFF,
                                    0x100000000,
                                    0x7FFFFFFFFFFFFFFF,
                                    0x8000000000000000,
                                    0xFFFFFFFFFFFFF000,
                                    0xFFFFFFFFFFFFF001,
                                    0xFFFFFFFFFFFFFFFF};

// State `n` of a form: the first ones take the edge values in turn, the rest
// are random; rsp and rbp point into the window, so that the stack and
// [rsp + 8] are memory both sides can reach.
ConcreteState state(int n, std::mt19937_64& random) {
    ConcreteState s;
    constexpr std::size_t edges = sizeof kEdges / sizeof kEdges[0];
    for (std::size_t r = 0; r < s.gpr.size(); ++r) {
        s.gpr[r] = n < static_cast<int>(edges) ? kEdges[(static_cast<std::size_t>(n) + r) % edges] : random();
    }
    s.gpr[kRsp] = kWindowAddress + kWindowBytes / 2 + 8 * (random() % 32);
    s.gpr[kRbp] = kWindowAddress + kWindowBytes / 4 + 8 * (random() % 16);
    s.rip = kCodeAddress;
    s.flags = static_cast<unsigned>(random()) & kArithmeticFlags;
    return s;
}

std::string describe(const ConcreteState& s) {
    std::string out = "rip " + hex(s.rip) + " flags " + hex(s.flags);
    for (std::size_t r = 0; r < s.gpr.size(); ++r) out += std::string(" ") + kRegisterNames[r] + " " + hex(s.gpr[r]);
    return out;
}

TEST(X86MachineOnTheCpu, EveryAcceptedFormAgreesWithTheCpu) {
    std::mt19937_64 random(20240601);
    for (const AcceptedForm& form : accepted_forms()) {
        for (int n = 0; n < kStatesPerForm; ++n) {
            const ConcreteState before = state(n, random);
            MemoryWindow window{kWindowAddress, std::vector<std::uint8_t>(kWindowBytes)};
            for (std::uint8_t& b : window.bytes) b = static_cast<std::uint8_t>(random());
            // Every other state finds a canonical address on top of the stack,
            // for ret to go to; random bytes are mostly none, and fault.
            if (n % 2 == 1) {
                const std::uint64_t to = kCodeAddress + 0x40;
                for (std::size_t i = 0; i < 8; ++i) {
                    window.bytes[before.gpr[kRsp] - kWindowAddress + i] = static_cast<std::uint8_t>(to >> (8 * i));
                }
            }

            ConcreteStep cpu, model;
            std::string error;
            ASSERT_TRUE(cpu_step(form.example, before, window, cpu, error)) << form.name << ": " << error;
            ASSERT_TRUE(concrete_step(form.example, before, window, model, error)) << form.name << ": " << error;

            const std::string context = form.name + " from " + describe(before);
            ASSERT_EQ(model.signal, cpu.signal) << context;
            if (cpu.signal != 0) continue;
            const unsigned compared = kModelledFlags & ~model.undefined_flags;
            EXPECT_EQ(model.state.rip, cpu.state.rip) << context;
            EXPECT_EQ(hex(model.state.flags & compared), hex(cpu.state.flags & compared)) << context;
            for (std::size_t r = 0; r < before.gpr.size(); ++r) {
                EXPECT_EQ(hex(model.state.gpr[r]), hex(cpu.state.gpr[r])) << kRegisterNames[r] << " after " << context;
            }
            EXPECT_TRUE(model.memory.bytes == cpu.memory.bytes) << "memory after " << context;
            if (testing::Test::HasFailure()) return;
        }
    }
}

}  // namespace
}  // namespace syscall_ret::verify::x86
