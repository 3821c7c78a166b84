// SPDX-License-Identifier: MIT
// The CPU step against instructions whose effect is known by hand: sums and
// their flags, stores, the stack, faults, and what it must refuse to run.
#include "tests/verify/x86/cpu_step.h"

#include <gtest/gtest.h>
#include <sys/auxv.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace syscall_ret::verify::x86 {
namespace {

using Bytes = std::vector<std::uint8_t>;

std::uint64_t test_data = 0x5A5A5A5A5A5A5A5A;

// Every register, and every byte of it, a value of its own: a register or a
// byte written or read in place of another shows.
ConcreteState marked_state() {
    ConcreteState state;
    for (std::size_t i = 0; i < state.gpr.size(); ++i) state.gpr[i] = 0x0001020304050607 + 0x1010101010101010 * i;
    state.rip = kCodeAddress;
    return state;
}

MemoryWindow marked_window() {
    MemoryWindow window{kWindowAddress, Bytes(32)};
    for (std::size_t i = 0; i < window.bytes.size(); ++i) window.bytes[i] = static_cast<std::uint8_t>(0xA0 + i);
    return window;
}

// No child of the test process is left, running or unreaped.
bool no_child_left() { return waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD; }

// Runs the step; whatever comes of it, it leaves no child behind.
bool step(const Bytes& code, const ConcreteState& before, const MemoryWindow& memory, ConcreteStep& after,
          std::string& error) {
    const bool done = cpu_step(code, before, memory, after, error);
    EXPECT_TRUE(no_child_left());
    return done;
}

struct Sum {
    const char* name;
    std::uint64_t rax;
    std::uint64_t rcx;
    std::uint64_t sum;
    unsigned flags;
};

constexpr Sum kSums[] = {
    {"small", 1, 2, 3, kParity},
    {"nibble_carry", 8, 8, 0x10, kAdjust},
    {"carry_out_to_zero", 0xFFFFFFFFFFFFFFFF, 1, 0, kCarry | kParity | kAdjust | kZero},
    {"signed_overflow", 0x7FFFFFFFFFFFFFFF, 1, 0x8000000000000000, kParity | kAdjust | kSign | kOverflow},
    {"both_overflows", 0x8000000000000000, 0x8000000000000000, 0, kCarry | kParity | kZero | kOverflow},
    // An rax the kernel takes for the result of an interrupted system call.
    {"restart_value", 0xFFFFFFFFFFFFFE00, 0, 0xFFFFFFFFFFFFFE00, kParity | kSign},
};

void PrintTo(const Sum& c, std::ostream* out) { *out << c.name; }

class CpuStepAdd : public testing::TestWithParam<Sum> {};

TEST_P(CpuStepAdd, GivesTheSumAndEveryFlag) {
    const Sum& c = GetParam();
    ConcreteState before = marked_state();
    before.gpr[kRax] = c.rax;
    before.gpr[kRcx] = c.rcx;
    before.flags = kArithmeticFlags & ~c.flags;  // each flag the opposite of what the sum sets
    ConcreteStep after;
    std::string error;

    ASSERT_TRUE(step({0x48, 0x01, 0xC8}, before, {}, after, error)) << error;  // add rax, rcx

    ConcreteState expected = before;
    expected.gpr[kRax] = c.sum;
    expected.rip = before.rip + 3;
    expected.flags = c.flags;
    EXPECT_EQ(after.signal, 0);
    EXPECT_EQ(after.state.gpr, expected.gpr);
    EXPECT_EQ(after.state.rip, expected.rip);
    EXPECT_EQ(after.state.flags, expected.flags);
}

INSTANTIATE_TEST_SUITE_P(EdgeOperands, CpuStepAdd, testing::ValuesIn(kSums),
                         [](const testing::TestParamInfo<Sum>& param) { return param.param.name; });

struct Store {
    const char* name;
    Bytes code;
    Register address;    // the register that points into the window
    std::size_t before;  // where it points, as an offset into the window
    std::size_t after;
    std::size_t width;  // bytes of rbx stored at the offset `after`
};

const Store kStores[] = {
    {"push_rbx", {0x53}, kRsp, 16, 8, 8},                      // push rbx
    {"mov_dword_to_rax", {0x89, 0x18}, kRax, 4, 4, 4},         // mov dword ptr [rax], ebx
    {"mov_word_to_rax", {0x66, 0x89, 0x18}, kRax, 10, 10, 2},  // mov word ptr [rax], bx
};

void PrintTo(const Store& c, std::ostream* out) { *out << c.name; }

class CpuStepStore : public testing::TestWithParam<Store> {};

TEST_P(CpuStepStore, WritesTheLowBytesOfRbxAndNothingElse) {
    const Store& c = GetParam();
    ConcreteState before = marked_state();
    const MemoryWindow window = marked_window();
    before.gpr[c.address] = window.base + c.before;
    ConcreteStep after;
    std::string error;

    ASSERT_TRUE(step(c.code, before, window, after, error)) << error;

    ConcreteState expected = before;
    expected.gpr[c.address] = window.base + c.after;
    expected.rip = before.rip + c.code.size();
    Bytes bytes = window.bytes;
    for (std::size_t i = 0; i < c.width; ++i) bytes[c.after + i] = static_cast<std::uint8_t>(before.gpr[kRbx] >> 8 * i);
    EXPECT_EQ(after.signal, 0);
    EXPECT_EQ(after.state.gpr, expected.gpr);
    EXPECT_EQ(after.state.rip, expected.rip);
    EXPECT_EQ(after.state.flags, before.flags);
    EXPECT_EQ(after.memory.base, window.base);
    EXPECT_EQ(after.memory.bytes, bytes);
}

INSTANTIATE_TEST_SUITE_P(IntoTheWindow, CpuStepStore, testing::ValuesIn(kStores),
                         [](const testing::TestParamInfo<Store>& param) { return param.param.name; });

TEST(CpuStepStack, RetJumpsToTheAddressOnTheWindow) {
    constexpr std::uint64_t kTarget = 0x0000123456789ABC;
    ConcreteState before = marked_state();
    MemoryWindow window = marked_window();
    for (std::size_t i = 0; i < 8; ++i) window.bytes[8 + i] = static_cast<std::uint8_t>(kTarget >> 8 * i);
    before.gpr[kRsp] = window.base + 8;
    ConcreteStep after;
    std::string error;

    ASSERT_TRUE(step({0xC3}, before, window, after, error)) << error;  // ret

    ConcreteState expected = before;
    expected.gpr[kRsp] = window.base + 16;
    EXPECT_EQ(after.signal, 0);
    EXPECT_EQ(after.state.rip, kTarget);
    EXPECT_EQ(after.state.gpr, expected.gpr);
    EXPECT_EQ(after.memory.bytes, window.bytes);
}

TEST(CpuStepSegments, FsAddressesWhatNoPrefixDoes) {
    ConcreteState before = marked_state();
    const MemoryWindow window = marked_window();
    before.gpr[kRax] = window.base + 8;
    ConcreteStep after;
    std::string error;

    ASSERT_TRUE(step({0x64, 0x48, 0x8B, 0x08}, before, window, after, error)) << error;  // mov rcx, fs:[rax]

    std::uint64_t loaded = 0;
    for (std::size_t i = 0; i < 8; ++i) loaded |= std::uint64_t{window.bytes[8 + i]} << 8 * i;
    EXPECT_EQ(after.signal, 0);
    EXPECT_EQ(after.state.gpr[kRcx], loaded);
    EXPECT_EQ(after.state.rip, before.rip + 4);
}

class CpuStepFlags : public testing::TestWithParam<unsigned> {};

TEST_P(CpuStepFlags, MovLeavesThemAsGiven) {
    ConcreteState before = marked_state();
    before.flags = GetParam();
    ConcreteStep after;
    std::string error;

    ASSERT_TRUE(step({0x48, 0x89, 0xC8}, before, {}, after, error)) << error;  // mov rax, rcx

    EXPECT_EQ(after.signal, 0);
    EXPECT_EQ(after.state.flags, before.flags);
    EXPECT_EQ(after.state.gpr[kRax], before.gpr[kRcx]);
    EXPECT_EQ(after.state.rip, before.rip + 3);
}

INSTANTIATE_TEST_SUITE_P(Patterns, CpuStepFlags,
                         testing::Values(0U, kArithmeticFlags, kCarry | kAdjust | kSign, kParity | kZero | kOverflow));

TEST(CpuStepPlacement, CodeMayCrossAPageBoundary) {
    ConcreteState before = marked_state();
    before.rip = kCodeAddress + 4094;
    ConcreteStep after;
    std::string error;

    ASSERT_TRUE(step({0x48, 0x89, 0xC8}, before, {}, after, error)) << error;  // mov rax, rcx

    EXPECT_EQ(after.signal, 0);
    EXPECT_EQ(after.state.gpr[kRax], before.gpr[kRcx]);
    EXPECT_EQ(after.state.rip, before.rip + 3);
}

struct Setting {
    Register reg;
    std::uint64_t value;
};

struct Fault {
    const char* name;
    Bytes code;
    std::vector<Setting> settings;
    int signal;
    std::uint64_t rip_advance;  // a trap leaves rip after the instruction, a fault at it
};

const Fault kFaults[] = {
    {"ud2", {0x0F, 0x0B}, {}, SIGILL, 0},                                                 // ud2
    {"lock_nop", {0xF0, 0x90}, {}, SIGILL, 0},                                            // lock nop
    {"int3", {0xCC}, {}, SIGTRAP, 1},                                                     // int3
    {"hlt", {0xF4}, {}, SIGSEGV, 0},                                                      // hlt
    {"divide_by_zero", {0x48, 0xF7, 0xF1}, {{kRcx, 0}}, SIGFPE, 0},                       // div rcx
    {"load_unmapped", {0x48, 0x8B, 0x08}, {{kRax, 0x30000000000}}, SIGSEGV, 0},           // mov rcx, [rax]
    {"load_below_window", {0x48, 0x8B, 0x08}, {{kRax, kWindowAddress - 8}}, SIGSEGV, 0},  // mov rcx, [rax]
    {"push_below_window", {0x53}, {{kRsp, kWindowAddress}}, SIGSEGV, 0},                  // push rbx
    {"store_to_code", {0x89, 0x18}, {{kRax, kCodeAddress + 0x800}}, SIGSEGV, 0},          // mov dword ptr [rax], ebx
};

void PrintTo(const Fault& c, std::ostream* out) { *out << c.name; }

class CpuStepFault : public testing::TestWithParam<Fault> {};

TEST_P(CpuStepFault, GivesTheSignalAndTheStateAtIt) {
    const Fault& c = GetParam();
    ConcreteState before = marked_state();
    for (const Setting& s : c.settings) before.gpr[s.reg] = s.value;
    const MemoryWindow window = marked_window();
    ConcreteStep after;
    std::string error;

    ASSERT_TRUE(step(c.code, before, window, after, error)) << error;

    EXPECT_EQ(after.signal, c.signal);
    EXPECT_EQ(after.state.rip, before.rip + c.rip_advance);
    EXPECT_EQ(after.state.gpr, before.gpr);
    EXPECT_EQ(after.state.flags, before.flags);
    EXPECT_EQ(after.memory.bytes, window.bytes);
}

INSTANTIATE_TEST_SUITE_P(Signals, CpuStepFault, testing::ValuesIn(kFaults),
                         [](const testing::TestParamInfo<Fault>& param) { return param.param.name; });

// The child is a copy of the test process: none of what the test has mapped
// may still be there for the instruction to read.
TEST(CpuStepIsolation, TestProcessMemoryIsOutOfReach) {
    const auto heap = std::make_unique<std::uint64_t>(1);
    const std::uint64_t local = 2;
    const struct {
        const char* name;
        std::uint64_t address;
    } kPlaces[] = {
        {"data", reinterpret_cast<std::uintptr_t>(&test_data)},
        {"heap", reinterpret_cast<std::uintptr_t>(heap.get())},
        {"stack", reinterpret_cast<std::uintptr_t>(&local)},
        {"code", reinterpret_cast<std::uintptr_t>(&marked_state)},
        {"vdso", getauxval(AT_SYSINFO_EHDR)},
    };
    for (const auto& place : kPlaces) {
        SCOPED_TRACE(place.name);
        ASSERT_NE(place.address, 0U);
        ConcreteState before = marked_state();
        before.gpr[kRax] = place.address;
        ConcreteStep after;
        std::string error;

        ASSERT_TRUE(step({0x48, 0x8B, 0x08}, before, {}, after, error)) << error;  // mov rcx, [rax]

        EXPECT_EQ(after.signal, SIGSEGV);
        EXPECT_EQ(after.state.gpr[kRcx], before.gpr[kRcx]);
    }
}

TEST(CpuStepHarness, RefusesWhatItCannotRun) {
    const MemoryWindow window = marked_window();
    ConcreteState at_window = marked_state();
    at_window.rip = kWindowAddress + 0x800;
    ConcreteState at_test_code = marked_state();
    at_test_code.rip = reinterpret_cast<std::uintptr_t>(&marked_state);
    ConcreteState getpid_call = marked_state();
    getpid_call.gpr[kRax] = SYS_getpid;
    const MemoryWindow on_test_data{reinterpret_cast<std::uintptr_t>(&test_data), Bytes(8)};
    const struct {
        const char* name;
        Bytes code;
        ConcreteState before;
        MemoryWindow memory;
        const char* reason;  // a part of the error
    } kCases[] = {
        {"no_code", {}, marked_state(), window, "no code"},
        {"code_and_window_share_a_page", {0x90}, at_window, window, "share a page"},      // nop
        {"code_on_a_taken_page", {0x90}, at_test_code, window, "File exists"},            // nop
        {"window_on_a_taken_page", {0x90}, marked_state(), on_test_data, "File exists"},  // nop
        {"system_call", {0x0F, 0x05}, getpid_call, window, "system call"},                // syscall
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        ConcreteStep after;
        std::string error;

        EXPECT_FALSE(step(c.code, c.before, c.memory, after, error));

        EXPECT_NE(error.find(c.reason), std::string::npos) << error;
    }
}

}  // namespace
}  // namespace syscall_ret::verify::x86
