// SPDX-License-Identifier: MIT
#include "verify/x86/semantics.h"

namespace syscall_ret::verify::x86 {

namespace {

// The extracted slice is a one-bit vector, so it is compared with a one-bit 1 to get the Boolean
// sort in which the flags are kept. The top bit depends on the width of v: 0x80 is negative as 8
// bits but positive as 16.
z3::expr sign(const z3::expr& v) {
    const unsigned n = v.get_sort().bv_size();
    return v.extract(n - 1, n - 1) == v.ctx().bv_val(1, 1);
}

// Bits count from 0 at the least significant end, and i must be below the width of v.
z3::expr bit(const z3::expr& v, unsigned i) { return v.extract(i, i) == v.ctx().bv_val(1, 1); }

// ZF and SF depend on the result alone, so the three setters below share this and then add their
// own CF and OF. The result must still have the operand's width, because SF is its top bit.
void set_result_flags(SymbolicState& s, const z3::expr& r) {
    s.zf = (r == r.ctx().bv_val(0, r.get_sort().bv_size())).simplify();
    s.sf = sign(r).simplify();
}

// An unsigned sum wrapped exactly when it is below an addend: in 8 bits, 200 + 100 gives 44, which
// is below 200, so CF is set. Signed overflow needs addends of equal sign and a result of the
// other sign: 100 + 100 gives 0xC8, which is negative, so OF is set.
void set_add_flags(SymbolicState& s, const z3::expr& a, const z3::expr& b, const z3::expr& r) {
    set_result_flags(s, r);
    s.cf = z3::ult(r, a).simplify();
    s.of = sign(~(a ^ b) & (a ^ r)).simplify();
}

// CF is the borrow, so 3 - 5 sets it. Overflow needs operands of different sign and a result whose
// sign differs from a: in 8 bits, 0x80 - 1 gives 0x7F and sets OF.
void set_subtract_flags(SymbolicState& s, const z3::expr& a, const z3::expr& b, const z3::expr& r) {
    set_result_flags(s, r);
    s.cf = z3::ult(a, b).simplify();
    s.of = sign((a ^ b) & (a ^ r)).simplify();
}

void set_logic_flags(SymbolicState& s, const z3::expr& r) {
    set_result_flags(s, r);
    s.cf = r.ctx().bool_val(false);
    s.of = r.ctx().bool_val(false);
}

// The signed conditions compare SF with OF because overflow inverts the sign of a difference.
// Comparing 8-bit -128 with 1 leaves 127, so SF is clear and OF set, and l still holds. Case g
// leaves the switch for the final return, which gives every path a value.
z3::expr holds(const SymbolicState& s, Condition c) {
    switch (c) {
        case Condition::o: return s.of;
        case Condition::no: return !s.of;
        case Condition::b: return s.cf;
        case Condition::ae: return !s.cf;
        case Condition::e: return s.zf;
        case Condition::ne: return !s.zf;
        case Condition::be: return s.cf || s.zf;
        case Condition::a: return !s.cf && !s.zf;
        case Condition::s: return s.sf;
        case Condition::ns: return !s.sf;
        case Condition::l: return s.sf != s.of;
        case Condition::ge: return s.sf == s.of;
        case Condition::le: return s.zf || s.sf != s.of;
        case Condition::g: break;
    }
    return !s.zf && s.sf == s.of;
}

z3::expr read_register(const SymbolicState& s, const Operand& r) {
    const z3::expr& full = s.regs[r.reg];
    if (r.high_byte) return full.extract(15, 8);
    return r.bits == 64 ? full : full.extract(r.bits - 1, 0);
}

z3::expr read_full(const SymbolicState& s, Register r) { return s.regs[r]; }

// The value must be as wide as the operand, and a 64-bit one replaces the register whole. With rax
// at 0x1122334455667788, writing 0xAA to ah gives 0x112233445566AA88 and to al gives
// 0x11223344556677AA. The high-byte test comes first, since an 8-bit width alone would select the
// low byte.
void write_register(SymbolicState& s, const Operand& r, const z3::expr& value) {
    const z3::expr old = s.regs[r.reg];
    z3::expr v = value;
    if (r.high_byte)
        v = z3::concat(old.extract(63, 16), z3::concat(value, old.extract(7, 0)));
    else if (r.bits == 32)
        v = z3::zext(value, 32);  // a 32-bit write clears the upper half
    else if (r.bits == 16)
        v = z3::concat(old.extract(63, 16), value);
    else if (r.bits == 8)
        v = z3::concat(old.extract(63, 8), value);
    s.regs[r.reg] = v.simplify();
}

}  // namespace

// z3 treats constants of equal name and sort as the same unknown, so the counter, shared with
// fresh_flag, gives each call on this Machine a new suffix.
z3::expr Machine::fresh(const std::string& what, unsigned bits) {
    return ctx_.bv_const((what + "_" + std::to_string(++fresh_)).c_str(), bits);
}

z3::expr Machine::fresh_flag(const std::string& what) {
    return ctx_.bool_const((what + "_" + std::to_string(++fresh_)).c_str());
}

// Sums wrap modulo 2^64, so a negative displacement subtracts. With rbx = 0x1000, rcx = 3, scale 8
// and displacement -8, the result is 0x1000 + 24 - 8 = 0x1010. Without a base register or rip, the
// address is the displacement plus any scaled index.
z3::expr Machine::address_of(const SymbolicState& s, const Instruction& insn, const Operand& mem) {
    z3::expr a = ctx_.bv_val(static_cast<std::uint64_t>(mem.displacement), 64);
    // A rip-relative operand counts from the end of the instruction, hence next() rather than its
    // start.
    if (mem.base == Operand::kRipBase) {
        a = a + code_base_ + ctx_.bv_val(insn.next(), 64);
    } else if (mem.base == Operand::kBaseRegister) {
        a = a + read_full(s, mem.base_reg);
    }
    if (mem.index) a = a + read_full(s, *mem.index) * ctx_.bv_val(mem.scale, 64);
    return a.simplify();
}

// The bits argument matters only for immediates, which are cut to the width of the operation: -1
// at 32 bits becomes 0xFFFFFFFF. Registers and memory operands use their own width.
z3::expr Machine::read(SymbolicState& s, const Instruction& insn, const Operand& op, unsigned bits, Memory& memory) {
    switch (op.kind) {
        case Operand::kRegister: return read_register(s, op);
        case Operand::kImmediate:
            return ctx_.bv_val(static_cast<std::uint64_t>(op.value), 64).extract(bits - 1, 0).simplify();
        case Operand::kMemory: break;
    }
    return memory.load(address_of(s, insn, op), op.bits / 8, Access::data);
}

void Machine::write(SymbolicState& s, const Instruction& insn, const Operand& op, const z3::expr& value,
                    Memory& memory) {
    if (op.kind == Operand::kRegister)
        write_register(s, op, value);
    else
        memory.store(address_of(s, insn, op), value, Access::data);
}

// The pointer moves first, so the store goes to the new top of the stack; pop mirrors this by
// loading before it moves the pointer.
void Machine::push(SymbolicState& s, const z3::expr& value, Access why, Memory& memory) {
    s.regs[kRsp] = (s.regs[kRsp] - ctx_.bv_val(8, 64)).simplify();
    memory.store(s.regs[kRsp], value, why);
}

z3::expr Machine::pop(SymbolicState& s, Access why, Memory& memory) {
    const z3::expr value = memory.load(s.regs[kRsp], 8, why);
    s.regs[kRsp] = (s.regs[kRsp] + ctx_.bv_val(8, 64)).simplify();
    return value;
}

// Updates s and memory in place and reports only control flow and undefined flags; since rip is
// not in the state, the caller must act on the returned Flow. An instruction that transfers no
// control leaves kind at next.
Flow Machine::step(SymbolicState& s, const Instruction& insn, Memory& memory) {
    const std::vector<Operand>& o = insn.operands;
    // Kept as a lambda so that operand 0 is touched only in the cases that jump or call, as
    // instructions such as leave have no operands.
    const auto target = [&o] { return static_cast<std::uint64_t>(o[0].value); };
    Flow flow;
    switch (insn.operation) {
        case Operation::add:
        case Operation::or_:
        case Operation::and_:
        case Operation::sub:
        case Operation::xor_:
        case Operation::cmp: {
            const unsigned bits = o[0].bits;
            const z3::expr lhs = read(s, insn, o[0], bits, memory);
            const z3::expr rhs = read(s, insn, o[1], bits, memory);
            const Operation op = insn.operation;
            const z3::expr r = (op == Operation::add    ? lhs + rhs
                                : op == Operation::or_  ? lhs | rhs
                                : op == Operation::and_ ? lhs & rhs
                                : op == Operation::xor_ ? lhs ^ rhs
                                                        : lhs - rhs)
                                   .simplify();
            if (op == Operation::add)
                set_add_flags(s, lhs, rhs, r);
            else if (op == Operation::sub || op == Operation::cmp)
                set_subtract_flags(s, lhs, rhs, r);
            else
                set_logic_flags(s, r);
            // A cmp ends with its flags set and its destination untouched.
            if (op != Operation::cmp) write(s, insn, o[0], r, memory);
            break;
        }
        case Operation::shl:
        case Operation::shr:
        case Operation::sar: {
            const unsigned bits = o[0].bits;
            const z3::expr v = read(s, insn, o[0], bits, memory);
            // A nonzero count, the form says: the flags follow the result.
            const unsigned n = static_cast<unsigned>(o[1].value) & (bits == 64 ? 63 : 31);
            const z3::expr count = ctx_.bv_val(n, bits);
            const Operation op = insn.operation;
            const z3::expr r = (op == Operation::shl   ? z3::shl(v, count)
                                : op == Operation::shr ? z3::lshr(v, count)
                                                       : z3::ashr(v, count))
                                   .simplify();
            set_result_flags(s, r);
            // For a 32-bit operand shifted by 4, shl loses bit 28 last and shr or sar bit 3. The
            // bit comes from v, the value before the shift.
            s.cf = bit(v, op == Operation::shl ? bits - n : n - 1).simplify();  // the last bit shifted out
            // OF is defined only for a count of 1. For larger counts it becomes a new unknown, so
            // no later condition can rely on its old value, and the caller is told through
            // undefined_flags.
            if (n == 1) {
                s.of = (op == Operation::shl   ? sign(r) != s.cf
                        : op == Operation::shr ? sign(v)
                                               : ctx_.bool_val(false))
                           .simplify();
            } else {
                s.of = fresh_flag("of");
                flow.undefined_flags |= kOverflow;
            }
            write(s, insn, o[0], r, memory);
            break;
        }
        case Operation::cmov: {
            const unsigned bits = o[0].bits;
            // Both values are read whatever the condition, so a memory source is loaded even when
            // the move is not taken. The write is unconditional too, so a 32-bit cmov clears the
            // upper half of its destination either way.
            const z3::expr moved =
                z3::ite(holds(s, insn.condition), read(s, insn, o[1], bits, memory), read(s, insn, o[0], bits, memory));
            write(s, insn, o[0], moved.simplify(), memory);
            break;
        }
        case Operation::set:
            write(s, insn, o[0], z3::ite(holds(s, insn.condition), ctx_.bv_val(1, 8), ctx_.bv_val(0, 8)).simplify(),
                  memory);
            break;
        case Operation::jcc:
            flow.kind = Flow::branch;
            flow.target = target();
            flow.condition = holds(s, insn.condition).simplify();
            break;
        case Operation::test: {
            const unsigned bits = o[0].bits;
            set_logic_flags(s, (read(s, insn, o[0], bits, memory) & read(s, insn, o[1], bits, memory)).simplify());
            break;
        }
        case Operation::mov: write(s, insn, o[0], read(s, insn, o[1], o[0].bits, memory), memory); break;
        case Operation::lea: {
            const unsigned bits = o[0].bits;
            const z3::expr a = address_of(s, insn, o[1]);
            // Only the address is computed, with no load; a narrower destination keeps its low
            // bits.
            write(s, insn, o[0], bits == 64 ? a : a.extract(bits - 1, 0).simplify(), memory);
            break;
        }
        case Operation::neg: {
            const unsigned bits = o[0].bits;
            const z3::expr v = read(s, insn, o[0], bits, memory);
            const z3::expr zero = ctx_.bv_val(0, bits);
            const z3::expr r = (zero - v).simplify();
            // Treating neg as 0 - v sets CF for any nonzero v, and OF only for the most negative
            // value, which is its own negation.
            set_subtract_flags(s, zero, v, r);
            write(s, insn, o[0], r, memory);
            break;
        }
        case Operation::not_: write(s, insn, o[0], (~read(s, insn, o[0], o[0].bits, memory)).simplify(), memory); break;
        case Operation::inc:
        case Operation::dec: {
            const unsigned bits = o[0].bits;
            const z3::expr v = read(s, insn, o[0], bits, memory);
            const z3::expr one = ctx_.bv_val(1, bits);
            const bool inc = insn.operation == Operation::inc;
            const z3::expr r = (inc ? v + one : v - one).simplify();
            // Saved beforehand because the flag setters below overwrite CF.
            const z3::expr cf = s.cf;  // inc and dec keep the carry
            if (inc)
                set_add_flags(s, v, one, r);
            else
                set_subtract_flags(s, v, one, r);
            s.cf = cf;
            write(s, insn, o[0], r, memory);
            break;
        }
        // The operand is read before the pointer moves, so push rsp stores the old value.
        case Operation::push: push(s, read(s, insn, o[0], 64, memory), Access::stack, memory); break;
        // The pointer has already moved when the destination is written, so pop rsp ends with the
        // loaded value, and a destination addressed through rsp uses the incremented one.
        case Operation::pop: write(s, insn, o[0], pop(s, Access::stack, memory), memory); break;
        case Operation::leave:
            // The frame pointer must be copied first, since the pop then loads the saved rbp from
            // where it pointed.
            s.regs[kRsp] = s.regs[kRbp];
            s.regs[kRbp] = pop(s, Access::stack, memory);
            break;
        case Operation::call:
            push(s, (code_base_ + ctx_.bv_val(insn.next(), 64)).simplify(), Access::call, memory);
            flow.kind = Flow::call;
            flow.target = target();
            break;
        case Operation::ret:
            flow.kind = Flow::ret;
            flow.return_address = pop(s, Access::ret, memory);
            break;
        case Operation::jmp:
            flow.kind = Flow::jump;
            flow.target = target();
            break;
        case Operation::nop:
        case Operation::endbr64: break;  // nothing the model keeps changes
    }
    return flow;
}

}  // namespace syscall_ret::verify::x86
