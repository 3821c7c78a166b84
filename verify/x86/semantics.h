/* SPDX-License-Identifier: MIT */
// What each accepted instruction does, over symbolic values: the
// general-purpose registers, the carry, zero, sign and overflow flags, and
// memory reached through an interface the caller supplies. It knows nothing
// of what the code it runs is meant to do. Internal to the verifier: its
// values are z3's.
#ifndef VERIFY_X86_SEMANTICS_H
#define VERIFY_X86_SEMANTICS_H

#include <z3++.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "verify/x86/decoder.h"

namespace syscall_ret::verify::x86 {

// Registers (by Register) and flags; rip is kept by whoever runs the code.
struct SymbolicState {
    std::vector<z3::expr> regs;
    z3::expr cf, zf, sf, of;
};

// Why an instruction reaches memory.
enum class Access {
    data,   // an operand
    stack,  // push, pop, leave
    call,   // the return address a call pushes
    ret,    // the return address a ret pops
};

class Memory {
public:
    virtual ~Memory() = default;
    virtual z3::expr load(const z3::expr& address, unsigned bytes, Access why) = 0;
    virtual void store(const z3::expr& address, const z3::expr& value, Access why) = 0;
};

// Where control goes after an instruction.
struct Flow {
    enum Kind { next, jump, branch, call, ret } kind = next;
    std::uint64_t target = 0;                // jump, branch, call: an offset in the code
    std::optional<z3::expr> condition;       // branch: taken when this holds
    std::optional<z3::expr> return_address;  // ret: the value popped
    unsigned undefined_flags = 0;            // Flag bits the instruction left undefined (made unknown)
};

class Machine {
public:
    // `code_base` is the address the code's offset 0 is loaded at.
    Machine(z3::context& ctx, z3::expr code_base) : ctx_(ctx), code_base_(std::move(code_base)) {}

    // Executes `insn` on `s`; a call has pushed its return address (the code
    // base plus the offset after it) and a ret has popped one when this returns.
    Flow step(SymbolicState& s, const Instruction& insn, Memory& memory);

    // A new unknown value, named after what it stands for.
    z3::expr fresh(const std::string& what, unsigned bits);
    z3::expr fresh_flag(const std::string& what);

private:
    z3::expr read(SymbolicState& s, const Instruction& insn, const Operand& op, unsigned bits, Memory& memory);
    void write(SymbolicState& s, const Instruction& insn, const Operand& op, const z3::expr& value, Memory& memory);
    z3::expr address_of(const SymbolicState& s, const Instruction& insn, const Operand& mem);
    void push(SymbolicState& s, const z3::expr& value, Access why, Memory& memory);
    z3::expr pop(SymbolicState& s, Access why, Memory& memory);

    z3::context& ctx_;
    z3::expr code_base_;
    int fresh_ = 0;
};

}  // namespace syscall_ret::verify::x86

#endif
