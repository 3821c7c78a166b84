// SPDX-License-Identifier: MIT
#include "verify/x86/flow.h"

#include <capstone/capstone.h>

#include <algorithm>
#include <array>
#include <cstring>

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

// The step of the instruction capstone decoded.
FlowStep step_of(const cs_insn& decoded) {
    FlowStep step;
    step.address = decoded.address;
    step.size = decoded.size;
    step.kind = kind_of(decoded);
    if (const std::optional<Condition> c = condition_of(decoded.id)) {
        step.condition = *c;
        if (step.kind == FlowKind::other) {
            const char m = decoded.mnemonic[0];
            step.kind = m == 'j' ? FlowKind::jcc : m == 'c' ? FlowKind::cmov : FlowKind::set;
        }
    }
    if (step.kind == FlowKind::jcc || step.kind == FlowKind::jmp || step.kind == FlowKind::call) {
        const cs_x86& x = decoded.detail->x86;
        for (unsigned i = 0; i < x.op_count; ++i) {
            if (x.operands[i].type == X86_OP_IMM) step.target = static_cast<std::uint64_t>(x.operands[i].imm);
        }
    }
    return step;
}

// Capstone is handed at most kWindow bytes: an instruction is at most 15
// (capstone refuses a longer one), and its decoder looks at most one byte
// past what it takes. What it decodes is then a function of those bytes
// and of the address, which only a relative branch's target depends on.
constexpr std::size_t kWindow = 16;

}  // namespace

// One instruction and its detail, allocated once and decoded into again,
// and the steps remembered, allocated at the first.
struct FlowDecoder::Handle {
    // A step decoded before, by the window it was decoded from; a branch's
    // is not kept, since its target depends on the address.
    struct Remembered {
        std::array<std::uint8_t, kWindow> window{};
        std::uint8_t length = 0;  // the window's; 0 in a slot never filled
        std::uint8_t size = 0;
        FlowKind kind = FlowKind::other;
        Condition condition = Condition::o;
    };
    // Slots by a hash of their window, the latest step in each: a module's
    // code repeats its prologues, epilogues, padding and stubs.
    static constexpr std::size_t kRemembered = std::size_t{1} << 15;
    static std::size_t slot_of(const std::array<std::uint8_t, kWindow>& window, std::size_t length) {
        std::uint64_t low = 0, high = 0;
        std::memcpy(&low, window.data(), 8);
        std::memcpy(&high, window.data() + 8, 8);
        const std::uint64_t h = (low * 0x9E3779B97F4A7C15ULL) ^ ((high + length) * 0xC2B2AE3D27D4EB4FULL);
        return static_cast<std::size_t>(h >> 49) & (kRemembered - 1);
    }

    csh cs = 0;
    cs_insn* insn = nullptr;
    std::unique_ptr<Remembered[]> remembered;
    // The instruction at bytes[0], in `insn`; none where capstone decodes none.
    const cs_insn* decode(const std::uint8_t* bytes, std::size_t size, std::uint64_t address) const {
        size = std::min(size, kWindow);
        if (insn == nullptr || size == 0 || !cs_disasm_iter(cs, &bytes, &size, &address, insn)) return nullptr;
        return insn;
    }
};

FlowDecoder::FlowDecoder() : handle_(std::make_unique<Handle>()) {
    if (cs_open(CS_ARCH_X86, CS_MODE_64, &handle_->cs) != CS_ERR_OK) return;
    cs_option(handle_->cs, CS_OPT_DETAIL, CS_OPT_ON);
    handle_->insn = cs_malloc(handle_->cs);
}

FlowDecoder::~FlowDecoder() {
    if (handle_->insn != nullptr) cs_free(handle_->insn, 1);
    if (handle_->cs != 0) cs_close(&handle_->cs);
}

std::optional<FlowStep> FlowDecoder::step(const std::uint8_t* bytes, std::size_t size, std::uint64_t address) const {
    const std::size_t length = std::min(size, kWindow);
    std::array<std::uint8_t, kWindow> window{};
    if (length != 0) std::memcpy(window.data(), bytes, length);
    if (!handle_->remembered) handle_->remembered = std::make_unique<Handle::Remembered[]>(Handle::kRemembered);
    Handle::Remembered& slot = handle_->remembered[Handle::slot_of(window, length)];
    if (slot.length == length && slot.window == window) {
        FlowStep step;
        step.address = address;
        step.size = slot.size;
        step.kind = slot.kind;
        step.condition = slot.condition;
        return step;
    }
    const cs_insn* decoded = handle_->decode(bytes, size, address);
    if (decoded == nullptr) return std::nullopt;
    const FlowStep step = step_of(*decoded);
    if (step.kind != FlowKind::jcc && step.kind != FlowKind::jmp && step.kind != FlowKind::call) {
        slot = {window, static_cast<std::uint8_t>(length), static_cast<std::uint8_t>(step.size), step.kind,
                step.condition};
    }
    return step;
}

std::optional<FlowInstruction> FlowDecoder::decode(const std::uint8_t* bytes, std::size_t size,
                                                   std::uint64_t address) const {
    const cs_insn* decoded = handle_->decode(bytes, size, address);
    if (decoded == nullptr) return std::nullopt;
    FlowInstruction insn;
    static_cast<FlowStep&>(insn) = step_of(*decoded);
    insn.text = std::string(decoded->mnemonic) + (decoded->op_str[0] != '\0' ? " " : "") + decoded->op_str;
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
        }
        insn.operands.push_back(out);
    }
    cs_regs read, written;
    std::uint8_t read_count = 0, written_count = 0;
    if (cs_regs_access(handle_->cs, decoded, read, &read_count, written, &written_count) == CS_ERR_OK) {
        for (unsigned i = 0; i < read_count; ++i) insn.reads |= bit(read[i]);
        for (unsigned i = 0; i < written_count; ++i) insn.writes |= bit(written[i]);
    }
    return insn;
}

}  // namespace syscall_ret::verify::x86
