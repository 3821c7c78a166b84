#include "tests/support/routine_prover.h"

#include <capstone/capstone.h>
#include <elf.h>
#include <z3++.h>

#include <deque>
#include <memory>
#include <optional>
#include <sstream>

namespace {

constexpr std::uint64_t kLastSuccess = 0xFFFFFFFFFFFFF000;
constexpr long kMostInstructionsPerPath = 10'000;
constexpr std::size_t kMostPaths = 256;
// A call inside the section pushes this plus the offset it returns to: a
// value the routine cannot have made of its inputs, told apart from the
// caller's return address by the solver.
constexpr std::uint64_t kInternalReturn = 0x5EC7'0000'0000'0000;

// The general-purpose registers, in their encoding order.
enum Gpr { RAX, RCX, RDX, RBX, RSP, RBP, RSI, RDI, R8, R9, R10, R11, R12, R13, R14, R15, kGprs };
const char* const kGprNames[kGprs] = {"rax", "rcx", "rdx", "rbx", "rsp", "rbp", "rsi", "rdi",
                                      "r8",  "r9",  "r10", "r11", "r12", "r13", "r14", "r15"};
constexpr Gpr kCalleeSaved[] = {RBX, RBP, R12, R13, R14, R15};
constexpr Gpr kCallerSaved[] = {RAX, RCX, RDX, RSI, RDI, R8, R9, R10, R11};

// Every name capstone gives a part of a general-purpose register.
struct RegisterName {
    unsigned id;
    Gpr gpr;
    unsigned bits;
    bool high_byte;  // ah, ch, dh, bh
};
const RegisterName kRegisterNames[] = {
    {X86_REG_RAX, RAX, 64, false}, {X86_REG_EAX, RAX, 32, false},  {X86_REG_AX, RAX, 16, false},
    {X86_REG_AL, RAX, 8, false},   {X86_REG_AH, RAX, 8, true},     {X86_REG_RCX, RCX, 64, false},
    {X86_REG_ECX, RCX, 32, false}, {X86_REG_CX, RCX, 16, false},   {X86_REG_CL, RCX, 8, false},
    {X86_REG_CH, RCX, 8, true},    {X86_REG_RDX, RDX, 64, false},  {X86_REG_EDX, RDX, 32, false},
    {X86_REG_DX, RDX, 16, false},  {X86_REG_DL, RDX, 8, false},    {X86_REG_DH, RDX, 8, true},
    {X86_REG_RBX, RBX, 64, false}, {X86_REG_EBX, RBX, 32, false},  {X86_REG_BX, RBX, 16, false},
    {X86_REG_BL, RBX, 8, false},   {X86_REG_BH, RBX, 8, true},     {X86_REG_RSP, RSP, 64, false},
    {X86_REG_ESP, RSP, 32, false}, {X86_REG_SP, RSP, 16, false},   {X86_REG_SPL, RSP, 8, false},
    {X86_REG_RBP, RBP, 64, false}, {X86_REG_EBP, RBP, 32, false},  {X86_REG_BP, RBP, 16, false},
    {X86_REG_BPL, RBP, 8, false},  {X86_REG_RSI, RSI, 64, false},  {X86_REG_ESI, RSI, 32, false},
    {X86_REG_SI, RSI, 16, false},  {X86_REG_SIL, RSI, 8, false},   {X86_REG_RDI, RDI, 64, false},
    {X86_REG_EDI, RDI, 32, false}, {X86_REG_DI, RDI, 16, false},   {X86_REG_DIL, RDI, 8, false},
    {X86_REG_R8, R8, 64, false},   {X86_REG_R8D, R8, 32, false},   {X86_REG_R8W, R8, 16, false},
    {X86_REG_R8B, R8, 8, false},   {X86_REG_R9, R9, 64, false},    {X86_REG_R9D, R9, 32, false},
    {X86_REG_R9W, R9, 16, false},  {X86_REG_R9B, R9, 8, false},    {X86_REG_R10, R10, 64, false},
    {X86_REG_R10D, R10, 32, false}, {X86_REG_R10W, R10, 16, false}, {X86_REG_R10B, R10, 8, false},
    {X86_REG_R11, R11, 64, false}, {X86_REG_R11D, R11, 32, false}, {X86_REG_R11W, R11, 16, false},
    {X86_REG_R11B, R11, 8, false}, {X86_REG_R12, R12, 64, false},  {X86_REG_R12D, R12, 32, false},
    {X86_REG_R12W, R12, 16, false}, {X86_REG_R12B, R12, 8, false}, {X86_REG_R13, R13, 64, false},
    {X86_REG_R13D, R13, 32, false}, {X86_REG_R13W, R13, 16, false}, {X86_REG_R13B, R13, 8, false},
    {X86_REG_R14, R14, 64, false}, {X86_REG_R14D, R14, 32, false}, {X86_REG_R14W, R14, 16, false},
    {X86_REG_R14B, R14, 8, false}, {X86_REG_R15, R15, 64, false},  {X86_REG_R15D, R15, 32, false},
    {X86_REG_R15W, R15, 16, false}, {X86_REG_R15B, R15, 8, false},
};

const RegisterName* register_name(unsigned id) {
    for (const RegisterName& r : kRegisterNames) {
        if (r.id == id) return &r;
    }
    return nullptr;
}

// The conditions of conditional jumps, moves and sets, from the flags the
// model keeps: carry, zero, sign and overflow. Parity is not kept, so the
// instructions that test it are not modelled.
enum class Condition { A, AE, B, BE, E, NE, G, GE, L, LE, S, NS, O, NO };
enum class Use { jump, move, set };
struct Conditional {
    unsigned id;
    Use use;
    Condition condition;
};
const Conditional kConditionals[] = {
    {X86_INS_JA, Use::jump, Condition::A},       {X86_INS_JAE, Use::jump, Condition::AE},
    {X86_INS_JB, Use::jump, Condition::B},       {X86_INS_JBE, Use::jump, Condition::BE},
    {X86_INS_JE, Use::jump, Condition::E},       {X86_INS_JNE, Use::jump, Condition::NE},
    {X86_INS_JG, Use::jump, Condition::G},       {X86_INS_JGE, Use::jump, Condition::GE},
    {X86_INS_JL, Use::jump, Condition::L},       {X86_INS_JLE, Use::jump, Condition::LE},
    {X86_INS_JS, Use::jump, Condition::S},       {X86_INS_JNS, Use::jump, Condition::NS},
    {X86_INS_JO, Use::jump, Condition::O},       {X86_INS_JNO, Use::jump, Condition::NO},
    {X86_INS_CMOVA, Use::move, Condition::A},    {X86_INS_CMOVAE, Use::move, Condition::AE},
    {X86_INS_CMOVB, Use::move, Condition::B},    {X86_INS_CMOVBE, Use::move, Condition::BE},
    {X86_INS_CMOVE, Use::move, Condition::E},    {X86_INS_CMOVNE, Use::move, Condition::NE},
    {X86_INS_CMOVG, Use::move, Condition::G},    {X86_INS_CMOVGE, Use::move, Condition::GE},
    {X86_INS_CMOVL, Use::move, Condition::L},    {X86_INS_CMOVLE, Use::move, Condition::LE},
    {X86_INS_CMOVS, Use::move, Condition::S},    {X86_INS_CMOVNS, Use::move, Condition::NS},
    {X86_INS_CMOVO, Use::move, Condition::O},    {X86_INS_CMOVNO, Use::move, Condition::NO},
    {X86_INS_SETA, Use::set, Condition::A},      {X86_INS_SETAE, Use::set, Condition::AE},
    {X86_INS_SETB, Use::set, Condition::B},      {X86_INS_SETBE, Use::set, Condition::BE},
    {X86_INS_SETE, Use::set, Condition::E},      {X86_INS_SETNE, Use::set, Condition::NE},
    {X86_INS_SETG, Use::set, Condition::G},      {X86_INS_SETGE, Use::set, Condition::GE},
    {X86_INS_SETL, Use::set, Condition::L},      {X86_INS_SETLE, Use::set, Condition::LE},
    {X86_INS_SETS, Use::set, Condition::S},      {X86_INS_SETNS, Use::set, Condition::NS},
    {X86_INS_SETO, Use::set, Condition::O},      {X86_INS_SETNO, Use::set, Condition::NO},
};

// Two-operand arithmetic and logic, and how each sets the flags.
enum class FlagRule { add, subtract, logic };
struct Arithmetic {
    unsigned id;
    FlagRule flags;
    bool writes_result;  // cmp and test only set the flags
    z3::expr (*apply)(const z3::expr&, const z3::expr&);
};
const Arithmetic kArithmetic[] = {
    {X86_INS_ADD, FlagRule::add, true, [](const z3::expr& a, const z3::expr& b) { return a + b; }},
    {X86_INS_SUB, FlagRule::subtract, true, [](const z3::expr& a, const z3::expr& b) { return a - b; }},
    {X86_INS_CMP, FlagRule::subtract, false, [](const z3::expr& a, const z3::expr& b) { return a - b; }},
    {X86_INS_AND, FlagRule::logic, true, [](const z3::expr& a, const z3::expr& b) { return a & b; }},
    {X86_INS_TEST, FlagRule::logic, false, [](const z3::expr& a, const z3::expr& b) { return a & b; }},
    {X86_INS_OR, FlagRule::logic, true, [](const z3::expr& a, const z3::expr& b) { return a | b; }},
    {X86_INS_XOR, FlagRule::logic, true, [](const z3::expr& a, const z3::expr& b) { return a ^ b; }},
};

// Shifts; they leave carry and overflow unknown to the model.
struct Shift {
    unsigned id;
    z3::expr (*apply)(const z3::expr&, const z3::expr&);
};
const Shift kShifts[] = {
    {X86_INS_SHL, [](const z3::expr& a, const z3::expr& n) { return z3::shl(a, n); }},
    {X86_INS_SHR, [](const z3::expr& a, const z3::expr& n) { return z3::lshr(a, n); }},
    {X86_INS_SAR, [](const z3::expr& a, const z3::expr& n) { return z3::ashr(a, n); }},
};

template <typename Entry, std::size_t N>
const Entry* find(const Entry (&table)[N], unsigned id) {
    for (const Entry& e : table) {
        if (e.id == id) return &e;
    }
    return nullptr;
}

std::string hex(std::uint64_t v) {
    std::ostringstream out;
    out << "0x" << std::hex << v;
    return out.str();
}

// One path through the code: registers, flags and the stack below the
// entry's stack pointer as the path has left them, and what it did outside.
struct State {
    std::uint64_t pc;
    std::vector<z3::expr> regs;
    z3::expr cf, zf, sf, of;
    std::vector<z3::expr> path;              // the branch conditions taken
    std::map<std::int64_t, z3::expr> stack;  // bytes, by offset from the entry's stack pointer
    std::vector<std::uint64_t> returns;      // offsets that calls inside the section return to
    long instructions = 0;
    int accessor_calls = 0;
    std::optional<z3::expr> errno_address;  // what the accessor returned
    struct Store {
        z3::expr address;
        unsigned bytes;
        z3::expr value;
        bool after_accessor;
        std::string at;
    };
    std::vector<Store> stores;  // outside the stack frame
    bool ended = false;
};

class Prover {
public:
    Prover(const RoutineCode& code, const std::string& accessor)
        : code_(code), accessor_(accessor), raw_(ctx_.bv_const("raw", 64)), rsp0_(ctx_.bv_const("entry_rsp", 64)),
          ret0_(ctx_.bv_const("return_address", 64)), code_base_(ctx_.bv_const("section_address", 64)),
          fs_base_(ctx_.bv_const("fs_base", 64)), gs_base_(ctx_.bv_const("gs_base", 64)),
          // The stack pointer is 8 mod 16 on entry (the call pushed the
          // return address onto a 16-byte aligned stack).
          abi_((rsp0_ & ctx_.bv_val(15, 64)) == ctx_.bv_val(8, 64)) {
        if (cs_open(CS_ARCH_X86, CS_MODE_64, &cs_) != CS_ERR_OK) cs_ = 0;
        if (cs_ != 0) cs_option(cs_, CS_OPT_DETAIL, CS_OPT_ON);
        for (int r = 0; r < kGprs; ++r) {
            entry_.push_back(r == RDI ? raw_ : r == RSP ? rsp0_ : ctx_.bv_const(("entry_" + std::string(kGprNames[r])).c_str(), 64));
        }
    }
    ~Prover() {
        if (cs_ != 0) cs_close(&cs_);
    }
    Prover(const Prover&) = delete;
    Prover& operator=(const Prover&) = delete;

    Proof run() {
        if (cs_ == 0) {
            proof_.violations.push_back("capstone cannot be opened for x86-64");
            return proof_;
        }
        State start{code_.entry, entry_, ctx_.bool_const("entry_cf"), ctx_.bool_const("entry_zf"),
                    ctx_.bool_const("entry_sf"), ctx_.bool_const("entry_of"), {}, {}, {}, 0, 0, std::nullopt, {}, false};
        store_stack(start, 0, ret0_);
        std::deque<State> work{start};
        std::size_t paths = 0;
        while (!work.empty()) {
            State s = std::move(work.front());
            work.pop_front();
            if (++paths > kMostPaths) {
                proof_.violations.push_back("more than " + std::to_string(kMostPaths) + " paths");
                break;
            }
            while (!s.ended) step(s, work);
        }
        return proof_;
    }

private:
    // --- the solver ---

    z3::expr fresh(const std::string& what, unsigned bits) {
        return ctx_.bv_const((what + "_" + std::to_string(++fresh_)).c_str(), bits);
    }
    z3::expr fresh_flag(const std::string& what) {
        return ctx_.bool_const((what + "_" + std::to_string(++fresh_)).c_str());
    }

    z3::expr conjunction(const std::vector<z3::expr>& path) {
        z3::expr all = abi_;
        for (const z3::expr& c : path) all = all && c;
        return all;
    }

    // An input for which the path is taken and `claim` is false; none when
    // the claim holds for every input of the path.
    std::optional<std::uint64_t> counterexample(const State& s, const z3::expr& claim) {
        z3::solver solver(ctx_);
        solver.add(conjunction(s.path));
        solver.add(!claim);
        if (solver.check() != z3::sat) return std::nullopt;
        return solver.get_model().eval(raw_, true).get_numeral_uint64();
    }

    bool feasible(const State& s, const z3::expr& condition) {
        z3::solver solver(ctx_);
        solver.add(conjunction(s.path));
        solver.add(condition);
        return solver.check() == z3::sat;
    }

    // The raw results that take the path, as their smallest and largest.
    std::string inputs_of(const State& s) {
        std::uint64_t bounds[2];
        for (int i = 0; i < 2; ++i) {
            z3::optimize opt(ctx_);
            opt.add(conjunction(s.path));
            if (i == 0) opt.minimize(raw_);
            else opt.maximize(raw_);
            if (opt.check() != z3::sat) return "no input";
            bounds[i] = opt.get_model().eval(raw_, true).get_numeral_uint64();
        }
        return "raw " + hex(bounds[0]) + " to " + hex(bounds[1]);
    }

    // --- rules ---

    std::string where(const cs_insn& insn) const {
        return "at +" + hex(insn.address) + " (" + insn.mnemonic + (insn.op_str[0] ? " " : "") + insn.op_str + ")";
    }

    void violate(State& s, const std::string& rule, const std::string& detail = "") {
        std::string message = rule;
        if (!detail.empty()) message += " " + detail;
        if (const auto input = counterexample(s, ctx_.bool_val(false))) message += ", on the path of raw " + hex(*input);
        proof_.violations.push_back(message);
        s.ended = true;
    }

    // Proves `claim` on the path, or reports the rule with an input that breaks it.
    void require(State& s, const z3::expr& claim, const std::string& rule) {
        if (const auto input = counterexample(s, claim)) {
            proof_.violations.push_back(rule + ", for raw " + hex(*input));
        }
    }

    // --- registers ---

    z3::expr read_register(State& s, unsigned id, const cs_insn& insn) {
        const RegisterName* r = register_name(id);
        if (r == nullptr) {
            violate(s, "unmodelled register " + std::string(cs_reg_name(cs_, id)), where(insn));
            return fresh("unmodelled", 64);
        }
        const z3::expr& full = s.regs[r->gpr];
        if (r->high_byte) return full.extract(15, 8);
        return r->bits == 64 ? full : full.extract(r->bits - 1, 0);
    }

    void write_register(State& s, unsigned id, const z3::expr& value, const cs_insn& insn) {
        const RegisterName* r = register_name(id);
        if (r == nullptr) {
            violate(s, "unmodelled register " + std::string(cs_reg_name(cs_, id)), where(insn));
            return;
        }
        const z3::expr old = s.regs[r->gpr];
        z3::expr v = value;
        if (r->high_byte) v = z3::concat(old.extract(63, 16), z3::concat(value, old.extract(7, 0)));
        else if (r->bits == 32) v = z3::zext(value, 32);  // a 32-bit write clears the upper half
        else if (r->bits == 16) v = z3::concat(old.extract(63, 16), value);
        else if (r->bits == 8) v = z3::concat(old.extract(63, 8), value);
        s.regs[r->gpr] = v.simplify();
    }

    // --- memory ---

    // The offset of an address from the entry's stack pointer, when it is one.
    std::optional<std::int64_t> stack_offset(const z3::expr& address) {
        const z3::expr d = (address - rsp0_).simplify();
        if (!d.is_numeral()) return std::nullopt;
        return static_cast<std::int64_t>(d.get_numeral_uint64());
    }

    void store_stack(State& s, std::int64_t offset, const z3::expr& value) {
        const unsigned bytes = value.get_sort().bv_size() / 8;
        for (unsigned i = 0; i < bytes; ++i) {
            s.stack.insert_or_assign(offset + i, value.extract(8 * i + 7, 8 * i).simplify());
        }
    }

    z3::expr load_stack(State& s, std::int64_t offset, unsigned bytes) {
        std::optional<z3::expr> value;
        for (unsigned i = 0; i < bytes; ++i) {
            auto it = s.stack.find(offset + i);
            const z3::expr byte = it != s.stack.end() ? it->second : fresh("unwritten_stack", 8);
            value = value ? z3::concat(byte, *value) : byte;
        }
        return value->simplify();
    }

    z3::expr address_of(State& s, const cs_insn& insn, const x86_op_mem& mem) {
        z3::expr a = ctx_.bv_val(static_cast<std::uint64_t>(mem.disp), 64);
        if (mem.base == X86_REG_RIP) {
            a = a + code_base_ + ctx_.bv_val(insn.address + insn.size, 64);
        } else if (mem.base != X86_REG_INVALID) {
            a = a + z3::zext(read_register(s, mem.base, insn), 64 - register_bits(mem.base));
        }
        if (mem.index != X86_REG_INVALID) {
            a = a + z3::zext(read_register(s, mem.index, insn), 64 - register_bits(mem.index)) *
                        ctx_.bv_val(mem.scale, 64);
        }
        if (mem.segment == X86_REG_FS) a = a + fs_base_;
        if (mem.segment == X86_REG_GS) a = a + gs_base_;
        return a.simplify();
    }

    unsigned register_bits(unsigned id) const {
        const RegisterName* r = register_name(id);
        return r != nullptr ? r->bits : 64;
    }

    z3::expr load(State& s, const z3::expr& address, unsigned bytes, const cs_insn& insn) {
        if (const auto offset = stack_offset(address)) {
            if (*offset + static_cast<std::int64_t>(bytes) > 0) {
                violate(s, "load at or above the return address", where(insn));
            }
            return load_stack(s, *offset, bytes);
        }
        if (s.errno_address && counterexample(s, address != *s.errno_address)) {
            violate(s, "load of the errno slot", where(insn));
        } else {
            violate(s, "load outside the stack frame", where(insn));
        }
        return fresh("outside", bytes * 8);
    }

    void store(State& s, const z3::expr& address, const z3::expr& value, const cs_insn& insn) {
        const unsigned bytes = value.get_sort().bv_size() / 8;
        if (const auto offset = stack_offset(address)) {
            if (*offset + static_cast<std::int64_t>(bytes) > 0) {
                violate(s, "store at or above the return address", where(insn));
                return;
            }
            store_stack(s, *offset, value);
            return;
        }
        s.stores.push_back({address, bytes, value, s.accessor_calls > 0, where(insn)});
    }

    void push(State& s, const z3::expr& value, const cs_insn& insn) {
        s.regs[RSP] = (s.regs[RSP] - ctx_.bv_val(8, 64)).simplify();
        store(s, s.regs[RSP], value, insn);
    }

    z3::expr pop(State& s, const cs_insn& insn) {
        z3::expr value = load(s, s.regs[RSP], 8, insn);
        s.regs[RSP] = (s.regs[RSP] + ctx_.bv_val(8, 64)).simplify();
        return value;
    }

    // The return address that `ret` takes off the stack: the one load at or
    // above the entry's stack pointer that the rules allow.
    z3::expr pop_return(State& s, const cs_insn& insn) {
        const auto offset = stack_offset(s.regs[RSP]);
        if (!offset) {
            violate(s, "returns through a stack pointer that is no known offset from its entry value", where(insn));
            return fresh("unknown", 64);
        }
        s.regs[RSP] = (s.regs[RSP] + ctx_.bv_val(8, 64)).simplify();
        return load_stack(s, *offset, 8);
    }

    // --- operands ---

    // The operand's value, at its own width; an immediate at `bits`.
    z3::expr read(State& s, const cs_insn& insn, const cs_x86_op& op, unsigned bits) {
        switch (op.type) {
            case X86_OP_REG: return read_register(s, op.reg, insn);
            case X86_OP_IMM: return ctx_.bv_val(static_cast<std::uint64_t>(op.imm), 64).extract(bits - 1, 0).simplify();
            case X86_OP_MEM: return load(s, address_of(s, insn, op.mem), op.size, insn);
            default: violate(s, "unmodelled operand", where(insn)); return fresh("unmodelled", bits);
        }
    }

    void write(State& s, const cs_insn& insn, const cs_x86_op& op, const z3::expr& value) {
        if (op.type == X86_OP_REG) write_register(s, op.reg, value, insn);
        else if (op.type == X86_OP_MEM) store(s, address_of(s, insn, op.mem), value, insn);
        else violate(s, "unmodelled destination", where(insn));
    }

    unsigned width(const cs_x86_op& op) const {
        return op.type == X86_OP_REG ? register_bits(op.reg) : static_cast<unsigned>(op.size) * 8;
    }

    // --- flags ---

    static z3::expr sign(const z3::expr& v) {
        const unsigned n = v.get_sort().bv_size();
        return v.extract(n - 1, n - 1) == v.ctx().bv_val(1, 1);
    }

    void set_result_flags(State& s, const z3::expr& r) {
        s.zf = (r == ctx_.bv_val(0, r.get_sort().bv_size())).simplify();
        s.sf = sign(r).simplify();
    }

    void set_flags(State& s, FlagRule rule, const z3::expr& a, const z3::expr& b, const z3::expr& r) {
        set_result_flags(s, r);
        switch (rule) {
            case FlagRule::add:
                s.cf = z3::ult(r, a).simplify();
                s.of = sign(~(a ^ b) & (a ^ r)).simplify();
                break;
            case FlagRule::subtract:
                s.cf = z3::ult(a, b).simplify();
                s.of = sign((a ^ b) & (a ^ r)).simplify();
                break;
            case FlagRule::logic:
                s.cf = ctx_.bool_val(false);
                s.of = ctx_.bool_val(false);
                break;
        }
    }

    z3::expr condition(const State& s, Condition c) {
        switch (c) {
            case Condition::A: return !s.cf && !s.zf;
            case Condition::AE: return !s.cf;
            case Condition::B: return s.cf;
            case Condition::BE: return s.cf || s.zf;
            case Condition::E: return s.zf;
            case Condition::NE: return !s.zf;
            case Condition::G: return !s.zf && s.sf == s.of;
            case Condition::GE: return s.sf == s.of;
            case Condition::L: return s.sf != s.of;
            case Condition::LE: return s.zf || s.sf != s.of;
            case Condition::S: return s.sf;
            case Condition::NS: return !s.sf;
            case Condition::O: return s.of;
            case Condition::NO: return !s.of;
        }
        return ctx_.bool_val(false);
    }

    // --- control ---

    struct Target {
        std::optional<std::uint64_t> local;  // an offset in the section
        std::string external;                // else the symbol it leaves for
    };

    // Where a direct jump or call goes: through the relocation of its field
    // when it has one, else to the offset encoded in it.
    std::optional<Target> target_of(State& s, const cs_insn& insn) {
        const cs_x86& x = insn.detail->x86;
        if (x.op_count != 1 || x.operands[0].type != X86_OP_IMM) {
            violate(s, "indirect jump or call", where(insn));
            return std::nullopt;
        }
        const std::uint64_t next = insn.address + insn.size;
        for (const RoutineCode::Relocation& r : code_.relocations) {
            if (r.offset < insn.address || r.offset >= next) continue;
            const auto local = code_.local.find(r.symbol);
            if (local == code_.local.end()) return Target{std::nullopt, r.symbol};
            // The field holds S + A - P; the target is the next instruction plus that.
            return Target{next + local->second + static_cast<std::uint64_t>(r.addend) - r.offset, ""};
        }
        const auto offset = static_cast<std::uint64_t>(x.operands[0].imm);
        if (offset >= code_.bytes.size()) {
            violate(s, "jump outside the section", where(insn));
            return std::nullopt;
        }
        return Target{offset, ""};
    }

    void call_accessor(State& s, const cs_insn& insn) {
        const auto offset = stack_offset(s.regs[RSP]);
        // At the call the stack pointer must be 16-byte aligned: entry - 8 - 16k.
        if (!offset || ((*offset % 16) + 16) % 16 != 8) {
            proof_.violations.push_back("stack not 16-byte aligned at the call of " + accessor_ + " " + where(insn) +
                                        (offset ? ", " + std::to_string(-*offset) + " bytes below the entry's stack pointer" : ""));
        }
        ++s.accessor_calls;
        // It returns the slot's address and may change every caller-saved
        // register, the flags and the stack below the stack pointer.
        const z3::expr slot = fresh("errno_address", 64);
        for (const Gpr r : kCallerSaved) s.regs[r] = fresh(std::string("after_call_") + kGprNames[r], 64);
        s.regs[RAX] = slot;
        s.errno_address = slot;
        s.cf = fresh_flag("cf");
        s.zf = fresh_flag("zf");
        s.sf = fresh_flag("sf");
        s.of = fresh_flag("of");
        if (offset) {
            for (auto it = s.stack.begin(); it != s.stack.end();) {
                it = it->first < *offset ? s.stack.erase(it) : std::next(it);
            }
        }
    }

    // The routine returns to its caller: every rule of the whole path.
    void finish(State& s, const z3::expr& return_address, const cs_insn& insn) {
        s.ended = true;
        const bool failure = s.accessor_calls > 0;
        const z3::expr success_input = z3::ule(raw_, ctx_.bv_val(kLastSuccess, 64));
        const std::string path = ", on the path that returns " + where(insn);

        require(s, return_address == ret0_, "returns elsewhere than to its caller" + path);
        const auto offset = stack_offset(s.regs[RSP]);
        if (!offset || *offset != 8) {
            proof_.violations.push_back("stack pointer not 8 above its entry value at the return" + path);
        }
        for (const Gpr r : kCalleeSaved) {
            require(s, s.regs[r] == entry_[r], std::string("callee-saved ") + kGprNames[r] + " changed" + path);
        }
        require(s, s.regs[RAX] == z3::ite(success_input, raw_, ctx_.bv_val(~std::uint64_t{0}, 64)),
                "rax is not the translated result" + path);

        if (!failure) {
            require(s, success_input, "no error number stored for a raw result in the error range" + path);
            for (const State::Store& st : s.stores) {
                proof_.violations.push_back("store outside the stack frame on the success path " + st.at);
            }
        } else {
            require(s, !success_input, "the accessor is called for a successful raw result" + path);
            if (s.accessor_calls != 1) {
                proof_.violations.push_back(accessor_ + " called " + std::to_string(s.accessor_calls) + " times" + path);
            }
            int stores_after = 0;
            for (const State::Store& st : s.stores) {
                if (!st.after_accessor) {
                    proof_.violations.push_back("store outside the stack frame before the accessor call " + st.at);
                    continue;
                }
                if (++stores_after > 1) {
                    proof_.violations.push_back("more than one store outside the stack frame " + st.at);
                    continue;
                }
                if (st.bytes != 4) {
                    proof_.violations.push_back("the errno store is " + std::to_string(st.bytes) + " bytes wide, not 4 " + st.at);
                    continue;
                }
                require(s, st.address == *s.errno_address, "store elsewhere than at the errno slot " + st.at);
                require(s, st.value == (ctx_.bv_val(0, 64) - raw_).extract(31, 0),
                        "the stored error number is not the low 32 bits of -raw " + st.at);
            }
            if (stores_after == 0) proof_.violations.push_back("no error number stored" + path);
        }
        proof_.paths.push_back({failure, s.instructions, inputs_of(s)});
    }

    // --- one instruction ---

    void step(State& s, std::deque<State>& work) {
        if (s.pc >= code_.bytes.size()) {
            violate(s, "runs off the end of the section at +" + hex(s.pc));
            return;
        }
        if (++s.instructions > kMostInstructionsPerPath) {
            violate(s, "more than " + std::to_string(kMostInstructionsPerPath) + " instructions on one path");
            return;
        }
        cs_insn* decoded = nullptr;
        if (cs_disasm(cs_, code_.bytes.data() + s.pc, code_.bytes.size() - s.pc, s.pc, 1, &decoded) != 1) {
            violate(s, "undecodable bytes at +" + hex(s.pc));
            return;
        }
        const std::unique_ptr<cs_insn, void (*)(cs_insn*)> owned(decoded, [](cs_insn* i) { cs_free(i, 1); });
        const cs_insn& insn = *decoded;
        const cs_x86& x = insn.detail->x86;
        const std::uint64_t next = insn.address + insn.size;
        s.pc = next;

        if (const Arithmetic* a = find(kArithmetic, insn.id); a != nullptr && x.op_count == 2) {
            const unsigned bits = width(x.operands[0]);
            const z3::expr lhs = read(s, insn, x.operands[0], bits);
            z3::expr rhs = read(s, insn, x.operands[1], bits);
            const z3::expr r = a->apply(lhs, rhs).simplify();
            set_flags(s, a->flags, lhs, rhs, r);
            if (a->writes_result) write(s, insn, x.operands[0], r);
            return;
        }
        if (const Shift* sh = find(kShifts, insn.id); sh != nullptr && x.op_count == 2) {
            const unsigned bits = width(x.operands[0]);
            const z3::expr v = read(s, insn, x.operands[0], bits);
            z3::expr n = read(s, insn, x.operands[1], 8);
            n = z3::zext(n & ctx_.bv_val(bits == 64 ? 63 : 31, 8), bits - 8);
            const z3::expr r = sh->apply(v, n).simplify();
            set_result_flags(s, r);
            s.cf = fresh_flag("cf");
            s.of = fresh_flag("of");
            write(s, insn, x.operands[0], r);
            return;
        }
        if (const Conditional* c = find(kConditionals, insn.id)) {
            const z3::expr holds = condition(s, c->condition).simplify();
            if (c->use == Use::move && x.op_count == 2) {
                const unsigned bits = width(x.operands[0]);
                const z3::expr moved = z3::ite(holds, read(s, insn, x.operands[1], bits), read(s, insn, x.operands[0], bits));
                write(s, insn, x.operands[0], moved.simplify());
                return;
            }
            if (c->use == Use::set && x.op_count == 1) {
                write(s, insn, x.operands[0], z3::ite(holds, ctx_.bv_val(1, 8), ctx_.bv_val(0, 8)).simplify());
                return;
            }
            if (c->use == Use::jump) {
                const auto target = target_of(s, insn);
                if (!target) return;
                if (!target->local) {
                    violate(s, "conditional jump leaves the section for " + target->external, where(insn));
                    return;
                }
                const bool taken = feasible(s, holds), not_taken = feasible(s, !holds);
                if (taken && not_taken) {
                    State other = s;
                    other.path.push_back(holds);
                    other.pc = *target->local;
                    work.push_back(std::move(other));
                    s.path.push_back(!holds);
                } else if (taken) {
                    s.pc = *target->local;
                }
                return;
            }
        }
        switch (insn.id) {
            case X86_INS_NOP:
            case X86_INS_ENDBR64:
                return;
            case X86_INS_MOV:
            case X86_INS_MOVABS:
                if (x.op_count != 2) break;
                write(s, insn, x.operands[0], read(s, insn, x.operands[1], width(x.operands[0])));
                return;
            case X86_INS_MOVZX:
            case X86_INS_MOVSX:
            case X86_INS_MOVSXD: {
                if (x.op_count != 2) break;
                const unsigned to = width(x.operands[0]);
                const z3::expr v = read(s, insn, x.operands[1], width(x.operands[1]));
                const unsigned extra = to - v.get_sort().bv_size();
                write(s, insn, x.operands[0], (insn.id == X86_INS_MOVZX ? z3::zext(v, extra) : z3::sext(v, extra)).simplify());
                return;
            }
            case X86_INS_LEA: {
                if (x.op_count != 2 || x.operands[1].type != X86_OP_MEM) break;
                const unsigned to = width(x.operands[0]);
                const z3::expr a = address_of(s, insn, x.operands[1].mem);
                write(s, insn, x.operands[0], to == 64 ? a : a.extract(to - 1, 0).simplify());
                return;
            }
            case X86_INS_NEG: {
                if (x.op_count != 1) break;
                const unsigned bits = width(x.operands[0]);
                const z3::expr v = read(s, insn, x.operands[0], bits);
                const z3::expr zero = ctx_.bv_val(0, bits);
                const z3::expr r = (zero - v).simplify();
                set_flags(s, FlagRule::subtract, zero, v, r);
                write(s, insn, x.operands[0], r);
                return;
            }
            case X86_INS_NOT: {
                if (x.op_count != 1) break;
                write(s, insn, x.operands[0], (~read(s, insn, x.operands[0], width(x.operands[0]))).simplify());
                return;
            }
            case X86_INS_INC:
            case X86_INS_DEC: {
                if (x.op_count != 1) break;
                const unsigned bits = width(x.operands[0]);
                const z3::expr v = read(s, insn, x.operands[0], bits);
                const z3::expr one = ctx_.bv_val(1, bits);
                const z3::expr r = (insn.id == X86_INS_INC ? v + one : v - one).simplify();
                const z3::expr cf = s.cf;  // inc and dec keep the carry
                set_flags(s, insn.id == X86_INS_INC ? FlagRule::add : FlagRule::subtract, v, one, r);
                s.cf = cf;
                write(s, insn, x.operands[0], r);
                return;
            }
            case X86_INS_PUSH:
                // Only 8-byte pushes: of a register, of memory, or of an
                // immediate sign-extended to 8 bytes.
                if (x.op_count != 1 || (x.operands[0].type != X86_OP_IMM && width(x.operands[0]) != 64)) break;
                push(s, read(s, insn, x.operands[0], 64), insn);
                return;
            case X86_INS_POP:
                if (x.op_count != 1) break;
                write(s, insn, x.operands[0], pop(s, insn));
                return;
            case X86_INS_LEAVE:
                s.regs[RSP] = s.regs[RBP];
                s.regs[RBP] = pop(s, insn);
                return;
            case X86_INS_JMP: {
                const auto target = target_of(s, insn);
                if (!target) return;
                if (!target->local) {
                    violate(s, "jump leaves the section for " + target->external, where(insn));
                    return;
                }
                s.pc = *target->local;
                return;
            }
            case X86_INS_CALL: {
                const auto target = target_of(s, insn);
                if (!target) return;
                if (target->local) {
                    push(s, ctx_.bv_val(kInternalReturn + next, 64), insn);
                    s.returns.push_back(next);
                    s.pc = *target->local;
                } else if (target->external == accessor_) {
                    call_accessor(s, insn);
                } else {
                    violate(s, "call of " + target->external, where(insn));
                }
                return;
            }
            case X86_INS_RET: {
                if (x.op_count != 0) break;
                const z3::expr to = pop_return(s, insn);
                if (s.ended) return;
                if (s.returns.empty()) {
                    finish(s, to, insn);
                    return;
                }
                const std::uint64_t expected = s.returns.back();
                s.returns.pop_back();
                if (counterexample(s, to == ctx_.bv_val(kInternalReturn + expected, 64))) {
                    violate(s, "returns elsewhere than after the call inside the section", where(insn));
                    return;
                }
                s.pc = expected;
                return;
            }
            default:
                break;
        }
        violate(s, "unmodelled instruction", where(insn));
    }

    z3::context ctx_;
    const RoutineCode& code_;
    std::string accessor_;
    csh cs_ = 0;
    z3::expr raw_, rsp0_, ret0_, code_base_, fs_base_, gs_base_, abi_;
    std::vector<z3::expr> entry_;
    Proof proof_;
    int fresh_ = 0;
};

}  // namespace

RoutineCode routine_code(const ElfView& elf, const std::string& section, const std::string& entry,
                         std::string& error) {
    RoutineCode code;
    const ElfSection* text = elf.section_named(section);
    if (text == nullptr) {
        error = "no section " + section;
        return code;
    }
    code.bytes = text->bytes;
    code.local[section] = 0;
    bool found = false;
    for (const ElfSymbol& s : elf.symbols) {
        if (s.section_index != text->index || s.type != STT_FUNC) continue;
        code.local[s.name] = s.value;
        if (s.name == entry) {
            code.entry = s.value;
            found = true;
        }
    }
    if (!found) error = "no function " + entry + " in " + section;
    for (const ElfRelocation& r : elf.relocations) {
        if (r.target_section == text->index) code.relocations.push_back({r.offset, r.symbol, r.addend});
    }
    return code;
}

Proof prove_routine(const RoutineCode& code, const std::string& accessor) {
    Prover prover(code, accessor);
    return prover.run();
}
