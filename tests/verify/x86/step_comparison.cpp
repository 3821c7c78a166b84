// SPDX-License-Identifier: MIT
#include "tests/verify/x86/step_comparison.h"

#include "verify/report/hex.h"

namespace syscall_ret::verify::x86 {

namespace {

// Compares two concrete steps in a fixed order and collects a name for each field that differs,
// with one table tying each arithmetic flag's bit to the name reported for it.
struct FlagName {
    unsigned bit;
    const char* name;
};
constexpr FlagName kFlagNames[] = {{kCarry, "CF"}, {kParity, "PF"}, {kAdjust, "AF"},
                                   {kZero, "ZF"},  {kSign, "SF"},   {kOverflow, "OF"}};

}  // namespace

std::vector<std::string> step_differences(const ConcreteStep& model, const ConcreteStep& cpu, unsigned compared_flags) {
    std::vector<std::string> out;
    if (model.signal != cpu.signal) out.push_back("signal");
    if (model.state.rip != cpu.state.rip) out.push_back("rip");
    for (unsigned r = 0; r < kRegisterCount; ++r) {
        if (model.state.gpr[r] != cpu.state.gpr[r]) out.push_back(kRegisterNames[r]);
    }
    for (const FlagName& f : kFlagNames) {
        // Masking both sides with this one bit keeps a difference in another flag from being
        // reported under this name.
        if ((compared_flags & f.bit) != 0 && (model.state.flags & f.bit) != (cpu.state.flags & f.bit)) {
            out.push_back(f.name);
        }
    }
    if (model.memory.base != cpu.memory.base) out.push_back("memory base");
    if (model.memory.bytes.size() != cpu.memory.bytes.size()) {
        // Windows of unequal size end the comparison: the loop below indexes both by the model's
        // size and would read past a shorter CPU window.
        out.push_back("memory size");
        return out;
    }
    for (std::size_t i = 0; i < model.memory.bytes.size(); ++i) {
        if (model.memory.bytes[i] != cpu.memory.bytes[i]) out.push_back("memory +" + hex(i));
    }
    return out;
}

}  // namespace syscall_ret::verify::x86
