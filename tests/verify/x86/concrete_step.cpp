// SPDX-License-Identifier: MIT
#include "tests/verify/x86/concrete_step.h"

#include <z3++.h>

#include <csignal>
#include <optional>

#include "verify/x86/decoder.h"
#include "verify/x86/semantics.h"

namespace syscall_ret::verify::x86 {

namespace {

// A value of the step: every input is a constant, so z3 folds it to one. What
// the instruction leaves undefined stays an unknown; it reads as 0 (false).
std::uint64_t value_of(const z3::expr& e) {
    const z3::expr v = e.simplify();
    return v.is_numeral() ? v.get_numeral_uint64() : 0;
}

bool holds_after(const z3::expr& e) { return e.simplify().is_true(); }

// A rip the CPU can go to: bits 63 to 47 all equal. A jump elsewhere faults.
bool canonical(std::uint64_t rip) {
    const std::uint64_t top = rip >> 47;
    return top == 0 || top == 0x1FFFF;
}

// The memory window of one concrete step; an access outside it faults.
class WindowMemory : public Memory {
public:
    WindowMemory(z3::context& ctx, const MemoryWindow& window) : ctx_(ctx), window_(window), bytes_(window.bytes) {}

    z3::expr load(const z3::expr& address, unsigned bytes, Access why) override {
        std::uint64_t at = 0;
        if (!inside(address, bytes, why, at)) return ctx_.bv_val(0, bytes * 8);
        z3::expr value = ctx_.bv_val(bytes_[at], 8);
        for (unsigned i = 1; i < bytes; ++i) value = z3::concat(ctx_.bv_val(bytes_[at + i], 8), value);
        return value.simplify();
    }

    void store(const z3::expr& address, const z3::expr& value, Access why) override {
        const unsigned bytes = value.get_sort().bv_size() / 8;
        std::uint64_t at = 0;
        if (!inside(address, bytes, why, at)) return;
        const std::uint64_t v = value_of(value);
        for (unsigned i = 0; i < bytes; ++i) bytes_[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
    }

    bool faulted = false;
    // The first access outside the window: its address, and why it was made.
    std::uint64_t fault_address = 0;
    Access fault_why = Access::data;
    const std::vector<std::uint8_t>& bytes() const { return bytes_; }

private:
    bool inside(const z3::expr& address, unsigned bytes, Access why, std::uint64_t& at) {
        const std::uint64_t a = value_of(address);
        if (a < window_.base || a - window_.base + bytes > window_.bytes.size()) {
            if (!faulted) {
                fault_address = a;
                fault_why = why;
            }
            faulted = true;
            return false;
        }
        at = a - window_.base;
        return true;
    }

    z3::context& ctx_;
    const MemoryWindow& window_;
    std::vector<std::uint8_t> bytes_;
};

// The signal of an access outside the window. A non-canonical address
// through the stack segment (the stack itself, or rsp or rbp as the base) is
// a stack-segment fault, which Linux reports as SIGBUS; every other fault of
// an access is SIGSEGV.
int access_signal(const Instruction& insn, const WindowMemory& window) {
    bool stack_segment = window.fault_why != Access::data;
    for (const Operand& op : insn.operands) {
        if (op.kind == Operand::kMemory && op.base == Operand::kBaseRegister &&
            (op.base_reg == kRsp || op.base_reg == kRbp)) {
            stack_segment = true;
        }
    }
    return stack_segment && !canonical(window.fault_address) ? SIGBUS : SIGSEGV;
}

}  // namespace

bool concrete_step(const std::vector<std::uint8_t>& code, const ConcreteState& before, const MemoryWindow& memory,
                   ConcreteStep& after, std::string& error) {
    const Decoder decoder;
    const std::optional<Instruction> insn = decoder.decode(code, 0, error);
    if (!insn) return false;

    // One context for every step of the thread: making one costs more than the step.
    static thread_local z3::context ctx;
    Machine machine(ctx, ctx.bv_val(before.rip, 64));
    std::vector<z3::expr> regs;
    for (const std::uint64_t v : before.gpr) regs.push_back(ctx.bv_val(v, 64));
    const auto flag = [&](unsigned bit) { return ctx.bool_val((before.flags & bit) != 0); };
    SymbolicState s{regs, flag(kCarry), flag(kZero), flag(kSign), flag(kOverflow)};
    WindowMemory window(ctx, memory);
    const Flow flow = machine.step(s, *insn, window);

    after = ConcreteStep{};
    std::uint64_t rip = before.rip + insn->size;
    switch (flow.kind) {
        case Flow::next: break;
        case Flow::jump:
        case Flow::call: rip = before.rip + flow.target; break;
        case Flow::branch:
            if (holds_after(*flow.condition)) rip = before.rip + flow.target;
            break;
        case Flow::ret: rip = value_of(*flow.return_address); break;
    }
    if (window.faulted || !canonical(rip)) {
        after.state = before;
        after.memory = memory;
        after.signal = window.faulted ? access_signal(*insn, window) : SIGSEGV;
        return true;
    }
    after.state.rip = rip;
    for (std::size_t r = 0; r < after.state.gpr.size(); ++r) after.state.gpr[r] = value_of(s.regs[r]);
    after.state.flags = before.flags & ~kModelledFlags;
    const auto set = [&](unsigned bit, const z3::expr& f) {
        if (holds_after(f)) after.state.flags |= bit;
    };
    set(kCarry, s.cf);
    set(kZero, s.zf);
    set(kSign, s.sf);
    set(kOverflow, s.of);
    after.undefined_flags = flow.undefined_flags;
    after.memory = {memory.base, window.bytes()};
    return true;
}

}  // namespace syscall_ret::verify::x86
