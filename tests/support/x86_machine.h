// A symbolic model of the x86-64 instructions the tests' proofs accept: the
// general-purpose registers, the carry, zero, sign and overflow flags, and
// memory reached through an interface the caller supplies. It knows nothing
// of what the code it runs is meant to do.
//
// Only the exact forms in accepted_forms() are decoded: mnemonic, legacy
// prefixes and operand kinds and sizes. Anything else is refused by name,
// since an unchecked prefix or operand size changes what an instruction does.
#ifndef TESTS_SUPPORT_X86_MACHINE_H
#define TESTS_SUPPORT_X86_MACHINE_H

#include <capstone/capstone.h>
#include <z3++.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/x86_state.h"

namespace x86 {

// The general-purpose registers, in their encoding order.
enum Gpr { RAX, RCX, RDX, RBX, RSP, RBP, RSI, RDI, R8, R9, R10, R11, R12, R13, R14, R15, kGprs };
extern const char* const kGprNames[kGprs];

// One instruction of an accepted form, at an offset of the code it came from.
struct Instruction {
    std::uint64_t address = 0;  // offset in the code
    unsigned size = 0;
    unsigned id = 0;  // capstone's X86_INS_*
    std::string text;
    std::string form;
    cs_x86 detail{};
    std::uint64_t next() const { return address + size; }
};

class Decoder {
public:
    Decoder();
    ~Decoder();
    Decoder(const Decoder&) = delete;
    Decoder& operator=(const Decoder&) = delete;

    // The instruction at `at`, or none with `error` set: "undecodable bytes
    // at +0x..", or "unmodelled instruction at +0x.. (text)" for a form not
    // accepted.
    std::optional<Instruction> decode(const std::vector<std::uint8_t>& code, std::uint64_t at,
                                      std::string& error) const;

private:
    csh cs_ = 0;
};

// Registers and flags; rip is kept by whoever runs the code.
struct State {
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
    unsigned undefined_flags = 0;            // X86Flag bits the instruction left undefined (made unknown)
};

class Machine {
public:
    // `code_base` is the address the code's offset 0 is loaded at.
    Machine(z3::context& ctx, z3::expr code_base) : ctx_(ctx), code_base_(std::move(code_base)) {}

    // Executes `insn` on `s`; a call has pushed its return address (the code
    // base plus the offset after it) and a ret has popped one when this returns.
    Flow step(State& s, const Instruction& insn, Memory& memory);

    // A new unknown value, named after what it stands for.
    z3::expr fresh(const std::string& what, unsigned bits);
    z3::expr fresh_flag(const std::string& what);

private:
    z3::expr read(State& s, const Instruction& insn, const cs_x86_op& op, unsigned bits, Memory& memory);
    void write(State& s, const Instruction& insn, const cs_x86_op& op, const z3::expr& value, Memory& memory);
    z3::expr address_of(const State& s, const Instruction& insn, const x86_op_mem& mem);
    void push(State& s, const z3::expr& value, Access why, Memory& memory);
    z3::expr pop(State& s, Access why, Memory& memory);

    z3::context& ctx_;
    z3::expr code_base_;
    int fresh_ = 0;
};

}  // namespace x86

// One accepted form, e.g. "add r64, imm8" or "66 nop m16" (legacy prefixes
// first, in hex), and an encoding of it that touches memory, if at all, only
// through rsp.
struct AcceptedForm {
    std::string name;
    std::vector<std::uint8_t> example;
};
const std::vector<AcceptedForm>& accepted_forms();

// Evaluates the first instruction of `code`, placed at before.rip, with the
// model's own semantics and every input concrete: the state after it, the
// memory window after it, SIGSEGV for an access outside the window (the state
// then as before it), and the flags it leaves undefined. Sets `error` for a
// form the model does not accept.
bool model_step(const std::vector<std::uint8_t>& code, const X86State& before, const X86Memory& memory, X86Step& after,
                std::string& error);

#endif
