// SPDX-License-Identifier: MIT
// The model against the CPU: every accepted form, over the encodings that
// change what it does and from edge and random states, leaves the same
// registers, rip, memory and signal on both, and the same flags but those
// the architecture leaves undefined (flags-affected table) and those the
// model does not keep. Which flags the model leaves undefined is checked
// against that table.
#include <gtest/gtest.h>
#include <z3++.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/processors.h"
#include "tests/verify/x86/concrete_step.h"
#include "tests/verify/x86/cpu_step.h"
#include "tests/verify/x86/encodings.h"
#include "tests/verify/x86/flags_affected.h"
#include "tests/verify/x86/step_comparison.h"
#include "verify/report/hex.h"
#include "verify/x86/decoder.h"
#include "verify/x86/registers.h"

namespace syscall_ret::verify::x86 {
namespace {

constexpr int kStatesPerForm = 24;
constexpr int kStatesPerEncoding = 3;
constexpr std::size_t kWindowBytes = 1024;
constexpr std::size_t kMostReported = 20;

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
constexpr std::size_t kEdgeCount = sizeof kEdges / sizeof kEdges[0];

// A state whose registers take the edge values from `edge` on, or random
// ones; rsp and rbp point into the window, so that the stack is memory both
// sides can reach.
ConcreteState state(std::optional<std::size_t> edge, std::mt19937_64& random) {
    ConcreteState s;
    for (std::size_t r = 0; r < s.gpr.size(); ++r) s.gpr[r] = edge ? kEdges[(*edge + r) % kEdgeCount] : random();
    s.gpr[kRsp] = kWindowAddress + kWindowBytes / 2 + 8 * (random() % 32);
    s.gpr[kRbp] = kWindowAddress + kWindowBytes / 4 + 8 * (random() % 16);
    s.rip = kCodeAddress;
    s.flags = static_cast<unsigned>(random()) & kArithmeticFlags;
    return s;
}

// A window of random bytes; with `return_address`, a canonical address on
// top of the stack, when that lies in the window, for ret to go to (random
// bytes are mostly none, and fault).
MemoryWindow window(const ConcreteState& s, bool return_address, std::mt19937_64& random) {
    MemoryWindow w{kWindowAddress, std::vector<std::uint8_t>(kWindowBytes)};
    for (std::uint8_t& b : w.bytes) b = static_cast<std::uint8_t>(random());
    const std::uint64_t top = s.gpr[kRsp] - kWindowAddress;
    if (return_address && top <= kWindowBytes - 8) {
        const std::uint64_t to = kCodeAddress + 0x40;
        for (std::size_t i = 0; i < 8; ++i) {
            w.bytes[top + i] = static_cast<std::uint8_t>(to >> (8 * i));
        }
    }
    return w;
}

// Registers and rip such that `a` names a byte well inside the window.
void aim(const Address& a, std::size_t size, int n, ConcreteState& s, std::mt19937_64& random) {
    const std::uint64_t target = kWindowAddress + 128 + random() % 640;
    const std::uint64_t displacement = static_cast<std::uint64_t>(a.displacement);
    const std::uint64_t indices[] = {static_cast<std::uint64_t>(-3), 5, 0x40};
    switch (a.base) {
        case Address::kRip: s.rip = target - displacement - size; break;
        case Address::kNone:
            if (a.index) s.gpr[*a.index] = (target - displacement) / a.scale;
            break;
        case Address::kRegister:
            if (a.index && *a.index == a.base_reg) {
                s.gpr[a.base_reg] = (target - displacement) / (1 + a.scale);
            } else if (a.index) {
                s.gpr[*a.index] = indices[n % 3];
                s.gpr[a.base_reg] = target - displacement - indices[n % 3] * a.scale;
            } else {
                s.gpr[a.base_reg] = target - displacement;
            }
            break;
    }
}

std::string describe(const ConcreteState& s) {
    std::string out = "rip " + hex(s.rip) + " flags " + hex(s.flags);
    for (std::size_t r = 0; r < s.gpr.size(); ++r) out += std::string(" ") + kRegisterNames[r] + " " + hex(s.gpr[r]);
    return out;
}

std::string mnemonic_of(const std::string& form) {
    std::size_t at = 0;
    while (form.size() > at + 2 && form[at + 2] == ' ' && std::isxdigit(static_cast<unsigned char>(form[at])) &&
           std::isxdigit(static_cast<unsigned char>(form[at + 1])) &&
           std::islower(static_cast<unsigned char>(form[at + 3]))) {
        at += 3;
    }
    return form.substr(at, form.find(' ', at) - at);
}

// One instruction from one state, on the CPU and in the model, compared;
// empty when they agree.
std::string compare(CpuStepper& cpu_stepper, const Decoder& decoder, const std::string& form,
                    const std::vector<std::uint8_t>& bytes, const ConcreteState& before, const MemoryWindow& memory,
                    int* signal = nullptr) {
    std::string error;
    const std::optional<Instruction> insn = decoder.decode(bytes, 0, error);
    if (!insn) return form + ": " + error;
    const std::string what = form + " (" + insn->text + ")";
    if (insn->form != form || insn->size != bytes.size()) {
        return what + ": decodes as \"" + insn->form + "\" in " + std::to_string(insn->size) + " of " +
               std::to_string(bytes.size()) + " bytes";
    }
    const std::string mnemonic = mnemonic_of(form);
    const bool shift =
        insn->operation == Operation::shl || insn->operation == Operation::shr || insn->operation == Operation::sar;
    const unsigned count =
        shift ? static_cast<unsigned>(insn->operands[1].value) & (insn->operands[0].bits == 64 ? 63 : 31) : 0;
    const std::optional<FlagsAffected> flags = flags_affected(mnemonic, count);
    if (!flags) return what + ": no flags-affected entry for " + mnemonic;

    ConcreteStep cpu, model;
    if (!cpu_stepper.step(bytes, before, memory, cpu, error)) return what + " on the CPU: " + error;
    try {
        if (!concrete_step(bytes, before, memory, model, error)) return what + " in the model: " + error;
    } catch (const z3::exception& e) {
        return what + " from " + describe(before) + " in the model: " + e.msg();
    }
    if (signal != nullptr) *signal = cpu.signal;

    const std::string context = what + " from " + describe(before);
    // A fault leaves every flag as it was; else those written and not kept
    // by the model, and those left undefined, are not compared.
    const unsigned compared = compared_flags(*flags, cpu.signal != 0);
    if (cpu.signal == 0 && model.undefined_flags != (flags->undefined & kModelledFlags)) {
        return context + ": the model leaves " + hex(model.undefined_flags) + " undefined, the architecture " +
               hex(flags->undefined & kModelledFlags) + " of the flags it keeps";
    }
    const std::vector<std::string> differences = step_differences(model, cpu, compared);
    if (differences.empty()) return "";
    std::string out = context + ": differs in";
    for (const std::string& d : differences) out += " " + d;
    out += " (model rip " + hex(model.state.rip) + " flags " + hex(model.state.flags) + " signal " +
           std::to_string(model.signal) + ", cpu rip " + hex(cpu.state.rip) + " flags " + hex(cpu.state.flags) +
           " signal " + std::to_string(cpu.signal) + ")";
    for (const std::string& d : differences) {
        for (unsigned r = 0; r < kRegisterCount; ++r) {
            if (d == kRegisterNames[r]) {
                out += " " + d + " model " + hex(model.state.gpr[r]) + " cpu " + hex(cpu.state.gpr[r]);
            }
        }
    }
    return out;
}

TEST(X86MachineOnTheCpu, EveryAcceptedFormAgreesWithTheCpu) {
    std::mt19937_64 random(20240601);
    const Decoder decoder;
    CpuStepper stepper;
    for (const AcceptedForm& form : accepted_forms()) {
        for (int n = 0; n < kStatesPerForm; ++n) {
            const ConcreteState before =
                state(n < static_cast<int>(kEdgeCount) ? std::optional<std::size_t>(n) : std::nullopt, random);
            const MemoryWindow memory = window(before, n % 2 == 1, random);
            const std::string failure = compare(stepper, decoder, form.name, form.example, before, memory);
            ASSERT_EQ(failure, "");
        }
    }
}

// One encoding from one state.
struct Case {
    const std::string* form;
    const Encoding* encoding;
    std::size_t number;  // of the encoding, over all forms
    int state;
};

std::uint64_t code_page(const Case& c) {
    const std::uint64_t rip = c.encoding->rip ? *c.encoding->rip : kCodeAddress;
    const bool rip_relative = c.encoding->memory && c.encoding->memory->base == Address::kRip;
    return (rip_relative ? static_cast<std::uint64_t>(c.encoding->memory->displacement) : 0) ^ rip;
}

TEST(X86MachineOnTheCpu, EveryEncodingOfEveryFormAgreesWithTheCpu) {
    std::vector<std::pair<std::string, std::vector<Encoding>>> encodings;
    std::vector<Case> cases;
    for (const AcceptedForm& form : accepted_forms()) encodings.emplace_back(form.name, encodings_of(form.name));
    std::size_t number = 0;
    for (const auto& [form, list] : encodings) {
        EXPECT_FALSE(list.empty()) << "no encodings generated for " << form;
        for (const Encoding& e : list) {
            for (int n = 0; n < kStatesPerEncoding; ++n) cases.push_back({&form, &e, number, n});
            ++number;
        }
    }
    // Cases that run at the same place follow each other: a new place costs a new child.
    std::stable_sort(cases.begin(), cases.end(),
                     [](const Case& a, const Case& b) { return code_page(a) < code_page(b); });

    std::mutex lock;
    std::vector<std::string> failures;
    std::size_t steps = 0, faults = 0;
    const unsigned workers = std::min(usable_processors(), 4U);
    std::vector<std::thread> threads;
    for (unsigned w = 0; w < workers; ++w) {
        threads.emplace_back([&, w] {
            std::mt19937_64 random(20240601 + w);
            const Decoder decoder;
            CpuStepper stepper;
            const std::size_t begin = cases.size() * w / workers, end = cases.size() * (w + 1) / workers;
            for (std::size_t i = begin; i < end; ++i) {
                const Case& c = cases[i];
                ConcreteState before =
                    state(c.state == 0 ? std::optional<std::size_t>(c.number % kEdgeCount) : std::nullopt, random);
                if (c.encoding->rip) before.rip = *c.encoding->rip;
                // The last state of a form with memory keeps its registers: mostly a fault.
                if (c.encoding->memory && c.state + 1 < kStatesPerEncoding) {
                    aim(*c.encoding->memory, c.encoding->bytes.size(), c.state, before, random);
                }
                const MemoryWindow memory = window(before, c.state % 2 == 1, random);
                int signal = 0;
                std::string failure = compare(stepper, decoder, *c.form, c.encoding->bytes, before, memory, &signal);
                // An operand aimed into the window is reached: the comparison saw the access, not a fault.
                const Address* a = c.encoding->memory ? &*c.encoding->memory : nullptr;
                const bool aimed =
                    a != nullptr && c.state + 1 < kStatesPerEncoding && (a->base != Address::kNone || a->index);
                if (failure.empty() && aimed && signal != 0) {
                    failure = *c.form + ": an operand aimed into the window faults with signal " +
                              std::to_string(signal) + ", from " + describe(before);
                }
                const std::lock_guard<std::mutex> guard(lock);
                ++steps;
                faults += signal != 0;
                if (failure.empty()) continue;
                if (failures.size() < kMostReported) failures.push_back(failure);
            }
        });
    }
    for (std::thread& t : threads) t.join();
    for (const std::string& f : failures) ADD_FAILURE() << f;
    EXPECT_EQ(steps, cases.size());
    std::printf("%zu encodings of %zu forms, %zu steps, %zu of them faults\n", number, accepted_forms().size(), steps,
                faults);
}

}  // namespace
}  // namespace syscall_ret::verify::x86
