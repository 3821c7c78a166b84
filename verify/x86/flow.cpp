// SPDX-License-Identifier: MIT
#include "verify/x86/flow.h"

#include <capstone/capstone.h>

#include "verify/x86/capstone_names.h"

namespace syscall_ret::verify::x86 {

namespace {

FlowKind kind_of(const cs_insn& insn) {
    const cs_x86& x = insn.detail->x86;
    const bool register_or_memory = x.op_count > 0 && x.operands[0].type != X86_OP_IMM;
    switch (insn.id) {
        case X86_INS_SYSCALL: return FlowKind::syscall;
        case X86_INS_MOV:
        case X86_INS_MOVABS: return FlowKind::mov;
        case X86_INS_MOVSX:
        case X86_INS_MOVSXD: return FlowKind::movsx;
        case X86_INS_MOVZX: return FlowKind::movzx;
        case X86_INS_CDQE: return FlowKind::sign_extend_rax;
        case X86_INS_ADD: return FlowKind::add;
        case X86_INS_SUB: return FlowKind::sub;
        case X86_INS_CMP: return FlowKind::cmp;
        case X86_INS_TEST: return FlowKind::test;
        case X86_INS_JMP: return register_or_memory ? FlowKind::jmp_indirect : FlowKind::jmp;
        case X86_INS_CALL: return register_or_memory ? FlowKind::call_indirect : FlowKind::call;
        case X86_INS_RET: return FlowKind::ret;
        case X86_INS_PUSH: return FlowKind::push;
        case X86_INS_POP: return FlowKind::pop;
        case X86_INS_LEAVE: return FlowKind::leave;
        case X86_INS_NEG: return FlowKind::neg;
        case X86_INS_XOR: return FlowKind::xor_;
        case X86_INS_LEA: return FlowKind::lea;
        case X86_INS_HLT:
        case X86_INS_UD2:
        case X86_INS_INT3: return FlowKind::stop;
        default: break;
    }
    return FlowKind::other;
}

unsigned bit(unsigned capstone_register) {
    const std::optional<RegisterPart> r = register_part_of(capstone_register);
    return r ? 1U << r->reg : 0;
}

}  // namespace

struct FlowDecoder::Handle {
    csh cs = 0;
};

FlowDecoder::FlowDecoder() : handle_(std::make_unique<Handle>()) {
    if (cs_open(CS_ARCH_X86, CS_MODE_64, &handle_->cs) != CS_ERR_OK) handle_->cs = 0;
    if (handle_->cs != 0) cs_option(handle_->cs, CS_OPT_DETAIL, CS_OPT_ON);
}

FlowDecoder::~FlowDecoder() {
    if (handle_->cs != 0) cs_close(&handle_->cs);
}

std::optional<FlowInstruction> FlowDecoder::decode(const std::uint8_t* bytes, std::size_t size,
                                                   std::uint64_t address) const {
    const csh cs = handle_->cs;
    cs_insn* decoded = nullptr;
    if (cs == 0 || size == 0 || cs_disasm(cs, bytes, size, address, 1, &decoded) != 1) return std::nullopt;
    const std::unique_ptr<cs_insn, void (*)(cs_insn*)> owned(decoded, [](cs_insn* i) { cs_free(i, 1); });
    FlowInstruction insn;
    insn.address = decoded->address;
    insn.size = decoded->size;
    insn.text = std::string(decoded->mnemonic) + (decoded->op_str[0] != '\0' ? " " : "") + decoded->op_str;
    insn.kind = kind_of(*decoded);
    if (const std::optional<Condition> c = condition_of(decoded->id)) {
        insn.condition = *c;
        if (insn.kind == FlowKind::other) {
            const std::string mnemonic = decoded->mnemonic;
            insn.kind = mnemonic[0] == 'j' ? FlowKind::jcc : mnemonic[0] == 'c' ? FlowKind::cmov : FlowKind::set;
        }
    }
    const cs_x86& x = decoded->detail->x86;
    for (unsigned i = 0; i < x.op_count; ++i) {
        const cs_x86_op& op = x.operands[i];
        Operand out;
        out.bits = static_cast<unsigned>(op.size) * 8;
        if (op.type == X86_OP_REG) {
            const std::optional<RegisterPart> r = register_part_of(op.reg);
            if (!r) continue;
            out.kind = Operand::kRegister;
            out.reg = r->reg;
            out.bits = r->bits;
            out.high_byte = r->high_byte;
        } else if (op.type == X86_OP_MEM) {
            out.kind = Operand::kMemory;
            if (op.mem.base == X86_REG_RIP) {
                out.base = Operand::kRipBase;
            } else if (const std::optional<RegisterPart> b = register_part_of(op.mem.base);
                       b && op.mem.segment == X86_REG_INVALID) {
                out.base = Operand::kBaseRegister;
                out.base_reg = b->reg;
            }
            if (const std::optional<RegisterPart> index = register_part_of(op.mem.index)) out.index = index->reg;
            out.scale = static_cast<unsigned>(op.mem.scale);
            out.displacement = op.mem.disp;
        } else {
            out.value = op.imm;
            if (insn.kind == FlowKind::jcc || insn.kind == FlowKind::jmp || insn.kind == FlowKind::call) {
                insn.target = static_cast<std::uint64_t>(op.imm);
            }
        }
        insn.operands.push_back(out);
    }
    cs_regs read, written;
    std::uint8_t read_count = 0, written_count = 0;
    if (cs_regs_access(cs, decoded, read, &read_count, written, &written_count) == CS_ERR_OK) {
        for (unsigned i = 0; i < read_count; ++i) insn.reads |= bit(read[i]);
        for (unsigned i = 0; i < written_count; ++i) insn.writes |= bit(written[i]);
    }
    return insn;
}

}  // namespace syscall_ret::verify::x86
