// SPDX-License-Identifier: MIT
// The flow decoder's steps, which the sweep of a module's code takes and
// remembers by their bytes: each the same as the instruction's whole
// decoding, at every offset and load address, after the same bytes were
// stepped elsewhere, and where the code ends inside an instruction.
#include "verify/x86/flow.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "verify/report/hex.h"

namespace syscall_ret::verify::x86 {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Branches, whose targets move with their address, and instructions that
// do not; a movabs whose immediate and the bytes after it are zeros, and
// the same movabs cut short by the end of the code, which a step
// remembered by its bytes padded with zeros would take for the whole one.
const Bytes kCode = {
    0xe8, 0x10, 0x00, 0x00, 0x00,                                // call +0x10
    0x74, 0x05,                                                  // je +5
    0xeb, 0xfe,                                                  // jmp to itself
    0x48, 0x89, 0xc7,                                            // mov rdi, rax
    0x0f, 0x05,                                                  // syscall
    0xff, 0xe0,                                                  // jmp rax
    0x0f, 0x44, 0xc1,                                            // cmove eax, ecx
    0x90,                                                        // nop
    0x48, 0xb8, 0x11, 0x22, 0x33, 0x44, 0x00, 0x00, 0x00, 0x00,  // movabs rax, 0x44332211
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00,                          // add [rax], al, three times
    0x48, 0xb8, 0x11, 0x22, 0x33, 0x44,                          // movabs, cut short
};

TEST(FlowSteps, EachIsTheInstructionsDecodingAtEveryOffsetAndAddress) {
    const FlowDecoder decoder;
    // Twice at one address, then at others: every step of the later runs
    // may be one remembered from an earlier.
    for (const std::uint64_t base : {0x1000ULL, 0x1000ULL, 0x7f0000ULL, 0x2ULL}) {
        for (std::size_t at = 0; at < kCode.size(); ++at) {
            const std::uint64_t address = base + at;
            const std::optional<FlowStep> step = decoder.step(kCode.data() + at, kCode.size() - at, address);
            const std::optional<FlowInstruction> insn = decoder.decode(kCode.data() + at, kCode.size() - at, address);
            ASSERT_EQ(step.has_value(), insn.has_value()) << "at " << hex(address);
            if (!step) continue;
            EXPECT_EQ(step->address, address);
            EXPECT_EQ(step->size, insn->size) << insn->text << " at " << hex(address);
            EXPECT_EQ(step->kind, insn->kind) << insn->text << " at " << hex(address);
            EXPECT_EQ(step->condition, insn->condition) << insn->text << " at " << hex(address);
            EXPECT_EQ(step->target, insn->target) << insn->text << " at " << hex(address);
        }
        const auto step_at = [&](std::size_t at) {
            return decoder.step(kCode.data() + at, kCode.size() - at, base + at);
        };
        EXPECT_EQ(step_at(0)->target, base + 5 + 0x10);
        EXPECT_EQ(step_at(5)->target, base + 7 + 5);
        EXPECT_EQ(step_at(7)->target, base + 7);
        EXPECT_EQ(step_at(12)->kind, FlowKind::syscall);
        EXPECT_EQ(step_at(14)->kind, FlowKind::jmp_indirect);
        EXPECT_EQ(step_at(16)->kind, FlowKind::cmov);
        EXPECT_EQ(step_at(16)->condition, Condition::e);
        EXPECT_EQ(step_at(20)->size, 10U);
        EXPECT_FALSE(step_at(36).has_value()) << "the movabs cut short";
    }
}

}  // namespace
}  // namespace syscall_ret::verify::x86
