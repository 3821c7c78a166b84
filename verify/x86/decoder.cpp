// SPDX-License-Identifier: MIT
#include "verify/x86/decoder.h"

#include <capstone/capstone.h>

#include <algorithm>
#include <iterator>
#include <map>
#include <set>

#include "verify/report/hex.h"
#include "verify/x86/capstone_names.h"

namespace syscall_ret::verify::x86 {

namespace {

// Every name capstone gives a part of a general-purpose register.
struct RegisterName {
    unsigned id;
    Register reg;
    unsigned bits;
    bool high_byte;  // ah, ch, dh, bh
};
const RegisterName kRegisterParts[] = {
    {X86_REG_RAX, kRax, 64, false},  {X86_REG_EAX, kRax, 32, false},  {X86_REG_AL, kRax, 8, false},
    {X86_REG_AH, kRax, 8, true},     {X86_REG_RCX, kRcx, 64, false},  {X86_REG_ECX, kRcx, 32, false},
    {X86_REG_CL, kRcx, 8, false},    {X86_REG_CH, kRcx, 8, true},     {X86_REG_RDX, kRdx, 64, false},
    {X86_REG_EDX, kRdx, 32, false},  {X86_REG_DL, kRdx, 8, false},    {X86_REG_DH, kRdx, 8, true},
    {X86_REG_RBX, kRbx, 64, false},  {X86_REG_EBX, kRbx, 32, false},  {X86_REG_BL, kRbx, 8, false},
    {X86_REG_BH, kRbx, 8, true},     {X86_REG_RSP, kRsp, 64, false},  {X86_REG_ESP, kRsp, 32, false},
    {X86_REG_SPL, kRsp, 8, false},   {X86_REG_RBP, kRbp, 64, false},  {X86_REG_EBP, kRbp, 32, false},
    {X86_REG_BPL, kRbp, 8, false},   {X86_REG_RSI, kRsi, 64, false},  {X86_REG_ESI, kRsi, 32, false},
    {X86_REG_SIL, kRsi, 8, false},   {X86_REG_RDI, kRdi, 64, false},  {X86_REG_EDI, kRdi, 32, false},
    {X86_REG_DIL, kRdi, 8, false},   {X86_REG_R8, kR8, 64, false},    {X86_REG_R8D, kR8, 32, false},
    {X86_REG_R8B, kR8, 8, false},    {X86_REG_R9, kR9, 64, false},    {X86_REG_R9D, kR9, 32, false},
    {X86_REG_R9B, kR9, 8, false},    {X86_REG_R10, kR10, 64, false},  {X86_REG_R10D, kR10, 32, false},
    {X86_REG_R10B, kR10, 8, false},  {X86_REG_R11, kR11, 64, false},  {X86_REG_R11D, kR11, 32, false},
    {X86_REG_R11B, kR11, 8, false},  {X86_REG_R12, kR12, 64, false},  {X86_REG_R12D, kR12, 32, false},
    {X86_REG_R12B, kR12, 8, false},  {X86_REG_R13, kR13, 64, false},  {X86_REG_R13D, kR13, 32, false},
    {X86_REG_R13B, kR13, 8, false},  {X86_REG_R14, kR14, 64, false},  {X86_REG_R14D, kR14, 32, false},
    {X86_REG_R14B, kR14, 8, false},  {X86_REG_R15, kR15, 64, false},  {X86_REG_R15D, kR15, 32, false},
    {X86_REG_R15B, kR15, 8, false},  {X86_REG_AX, kRax, 16, false},   {X86_REG_CX, kRcx, 16, false},
    {X86_REG_DX, kRdx, 16, false},   {X86_REG_BX, kRbx, 16, false},   {X86_REG_SP, kRsp, 16, false},
    {X86_REG_BP, kRbp, 16, false},   {X86_REG_SI, kRsi, 16, false},   {X86_REG_DI, kRdi, 16, false},
    {X86_REG_R8W, kR8, 16, false},   {X86_REG_R9W, kR9, 16, false},   {X86_REG_R10W, kR10, 16, false},
    {X86_REG_R11W, kR11, 16, false}, {X86_REG_R12W, kR12, 16, false}, {X86_REG_R13W, kR13, 16, false},
    {X86_REG_R14W, kR14, 16, false}, {X86_REG_R15W, kR15, 16, false},
};

const RegisterName* register_part(unsigned id) {
    for (const RegisterName& r : kRegisterParts) {
        if (r.id == id) return &r;
    }
    return nullptr;
}

// The conditions by their mnemonic's suffix, and capstone's instruction of
// each for cmov, set and jcc.
struct ConditionName {
    const char* suffix;
    Condition condition;
    unsigned cmov, set, jcc;
};
const ConditionName kConditions[] = {
    {"o", Condition::o, X86_INS_CMOVO, X86_INS_SETO, X86_INS_JO},
    {"no", Condition::no, X86_INS_CMOVNO, X86_INS_SETNO, X86_INS_JNO},
    {"b", Condition::b, X86_INS_CMOVB, X86_INS_SETB, X86_INS_JB},
    {"ae", Condition::ae, X86_INS_CMOVAE, X86_INS_SETAE, X86_INS_JAE},
    {"e", Condition::e, X86_INS_CMOVE, X86_INS_SETE, X86_INS_JE},
    {"ne", Condition::ne, X86_INS_CMOVNE, X86_INS_SETNE, X86_INS_JNE},
    {"be", Condition::be, X86_INS_CMOVBE, X86_INS_SETBE, X86_INS_JBE},
    {"a", Condition::a, X86_INS_CMOVA, X86_INS_SETA, X86_INS_JA},
    {"s", Condition::s, X86_INS_CMOVS, X86_INS_SETS, X86_INS_JS},
    {"ns", Condition::ns, X86_INS_CMOVNS, X86_INS_SETNS, X86_INS_JNS},
    {"l", Condition::l, X86_INS_CMOVL, X86_INS_SETL, X86_INS_JL},
    {"ge", Condition::ge, X86_INS_CMOVGE, X86_INS_SETGE, X86_INS_JGE},
    {"le", Condition::le, X86_INS_CMOVLE, X86_INS_SETLE, X86_INS_JLE},
    {"g", Condition::g, X86_INS_CMOVG, X86_INS_SETG, X86_INS_JG},
};

// Two-operand arithmetic and logic: mnemonic, the base opcode of its r/m
// forms and its digit in the immediate forms (0x81, 0x83).
struct Alu {
    const char* name;
    std::uint8_t base;
    std::uint8_t digit;
};
const Alu kAlu[] = {{"add", 0x00, 0}, {"or", 0x08, 1},  {"and", 0x20, 4},
                    {"sub", 0x28, 5}, {"xor", 0x30, 6}, {"cmp", 0x38, 7}};
struct Shift {
    const char* name;
    std::uint8_t digit;
};
const Shift kShifts[] = {{"shl", 4}, {"shr", 5}, {"sar", 7}};

// The operation of each instruction of an accepted form, by capstone's id.
const std::map<unsigned, Operation>& operations() {
    static const std::map<unsigned, Operation> table = {
        {X86_INS_ADD, Operation::add},         {X86_INS_OR, Operation::or_},      {X86_INS_AND, Operation::and_},
        {X86_INS_SUB, Operation::sub},         {X86_INS_XOR, Operation::xor_},    {X86_INS_CMP, Operation::cmp},
        {X86_INS_TEST, Operation::test},       {X86_INS_MOV, Operation::mov},     {X86_INS_MOVABS, Operation::mov},
        {X86_INS_LEA, Operation::lea},         {X86_INS_NEG, Operation::neg},     {X86_INS_NOT, Operation::not_},
        {X86_INS_INC, Operation::inc},         {X86_INS_DEC, Operation::dec},     {X86_INS_SHL, Operation::shl},
        {X86_INS_SHR, Operation::shr},         {X86_INS_SAR, Operation::sar},     {X86_INS_PUSH, Operation::push},
        {X86_INS_POP, Operation::pop},         {X86_INS_LEAVE, Operation::leave}, {X86_INS_CALL, Operation::call},
        {X86_INS_RET, Operation::ret},         {X86_INS_JMP, Operation::jmp},     {X86_INS_NOP, Operation::nop},
        {X86_INS_ENDBR64, Operation::endbr64},
    };
    return table;
}

using Bytes = std::vector<std::uint8_t>;

Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Operands of the examples: the register forms use rcx (and rax), the memory
// forms [rsp + 8].
const Bytes kAtRspPlus8 = {0x24, 0x08};  // SIB and disp8 after a ModRM of mod 01, r/m 100
std::uint8_t modrm(unsigned mod, unsigned reg, unsigned rm) {
    return static_cast<std::uint8_t>(mod << 6 | reg << 3 | rm);
}
std::uint8_t plus(std::uint8_t opcode, Condition c) {
    return static_cast<std::uint8_t>(opcode + static_cast<std::uint8_t>(c));
}

std::vector<AcceptedForm> build_forms() {
    std::vector<AcceptedForm> forms;
    const auto add = [&forms](const std::string& name, const Bytes& example) { forms.push_back({name, example}); };
    const Bytes imm32 = {0x00, 0xF0, 0xFF, 0xFF};  // -4096
    for (const unsigned bits : {32U, 64U}) {
        const std::string r = "r" + std::to_string(bits), m = "m" + std::to_string(bits);
        const Bytes w = bits == 64 ? Bytes{0x48} : Bytes{};
        for (const Alu& a : kAlu) {
            const std::string n = a.name;
            const auto opcode = [&a](unsigned more) { return static_cast<std::uint8_t>(a.base + more); };
            add(n + " " + r + ", " + r, w + Bytes{opcode(1), modrm(3, kRcx, kRax)});
            add(n + " " + r + ", " + m, w + Bytes{opcode(3), modrm(1, kRax, 4)} + kAtRspPlus8);
            add(n + " " + m + ", " + r, w + Bytes{opcode(1), modrm(1, kRax, 4)} + kAtRspPlus8);
            add(n + " " + r + ", imm8", w + Bytes{0x83, modrm(3, a.digit, kRcx), 0x80});
            add(n + " " + r + ", imm32", w + Bytes{0x81, modrm(3, a.digit, kRcx)} + imm32);
            add(n + " " + m + ", imm8", w + Bytes{0x83, modrm(1, a.digit, 4)} + kAtRspPlus8 + Bytes{0x80});
            add(n + " " + m + ", imm32", w + Bytes{0x81, modrm(1, a.digit, 4)} + kAtRspPlus8 + imm32);
        }
        add("test " + r + ", " + r, w + Bytes{0x85, modrm(3, kRcx, kRax)});
        add("test " + m + ", " + r, w + Bytes{0x85, modrm(1, kRax, 4)} + kAtRspPlus8);
        add("test " + r + ", imm32", w + Bytes{0xF7, modrm(3, 0, kRcx)} + imm32);
        add("test " + m + ", imm32", w + Bytes{0xF7, modrm(1, 0, 4)} + kAtRspPlus8 + imm32);
        add("mov " + r + ", " + r, w + Bytes{0x89, modrm(3, kRcx, kRax)});
        add("mov " + r + ", " + m, w + Bytes{0x8B, modrm(1, kRax, 4)} + kAtRspPlus8);
        add("mov " + m + ", " + r, w + Bytes{0x89, modrm(1, kRax, 4)} + kAtRspPlus8);
        add("mov " + r + ", imm32", w + Bytes{0xC7, modrm(3, 0, kRcx), 0xFF, 0xFF, 0xFF, 0xFF});
        add("mov " + m + ", imm32", w + Bytes{0xC7, modrm(1, 0, 4)} + kAtRspPlus8 + imm32);
        // lea rax, [rax + rcx*8]
        add("lea " + r + ", " + m, w + Bytes{0x8D, modrm(0, kRax, 4), 0xC8});
        add("neg " + r, w + Bytes{0xF7, modrm(3, 3, kRcx)});
        add("not " + r, w + Bytes{0xF7, modrm(3, 2, kRcx)});
        add("inc " + r, w + Bytes{0xFF, modrm(3, 0, kRcx)});
        add("dec " + r, w + Bytes{0xFF, modrm(3, 1, kRcx)});
        for (const Shift& sh : kShifts) {
            add(std::string(sh.name) + " " + r + ", imm8", w + Bytes{0xC1, modrm(3, sh.digit, kRcx), 0x03});
            add(std::string(sh.name) + " " + r + ", 1", w + Bytes{0xD1, modrm(3, sh.digit, kRcx)});
        }
        for (const ConditionName& c : kConditions) {
            add(std::string("cmov") + c.suffix + " " + r + ", " + r,
                w + Bytes{0x0F, plus(0x40, c.condition), modrm(3, kRax, kRcx)});
        }
    }
    // Narrow stores, of a register's low half or byte.
    add("66 mov m16, r16", {0x66, 0x89, modrm(1, kRax, 4), 0x24, 0x08});
    add("mov m8, r8", {0x88, modrm(1, kRax, 4), 0x24, 0x08});
    add("movabs r64, imm64", {0x48, 0xB9, 0xEF, 0xCD, 0xAB, 0x89, 0x67, 0x45, 0x23, 0x81});
    for (const ConditionName& c : kConditions) {
        add(std::string("set") + c.suffix + " r8", {0x0F, plus(0x90, c.condition), modrm(3, 0, kRax)});
        add(std::string("j") + c.suffix + " rel8", {plus(0x70, c.condition), 0x10});
        add(std::string("j") + c.suffix + " rel32", {0x0F, plus(0x80, c.condition), 0x10, 0, 0, 0});
    }
    add("push r64", {0x53});
    add("push imm8", {0x6A, 0x80});
    add("push imm32", Bytes{0x68} + imm32);
    add("pop r64", {0x5B});
    add("leave", {0xC9});
    add("call rel32", {0xE8, 0x10, 0, 0, 0});
    // The linker's relaxation of call *f@GOTPCREL(%rip) to a direct call of
    // f in the same six bytes: a relative call ignores the address size.
    add("67 call rel32", {0x67, 0xE8, 0x10, 0, 0, 0});
    add("ret", {0xC3});
    add("jmp rel8", {0xEB, 0x10});
    add("jmp rel32", {0xE9, 0x10, 0, 0, 0});
    add("nop", {0x90});
    add("nop m32", {0x0F, 0x1F, 0x00});
    add("66 nop m16", {0x66, 0x0F, 0x1F, 0x44, 0x00, 0x00});
    add("f3 endbr64", {0xF3, 0x0F, 0x1E, 0xFA});
    return forms;
}

bool is_branch(unsigned id) {
    return id == X86_INS_CALL || id == X86_INS_JMP || (id >= X86_INS_JAE && id <= X86_INS_JS);
}

bool is_shift(unsigned id) { return id == X86_INS_SHL || id == X86_INS_SHR || id == X86_INS_SAR; }

std::string register_kind(unsigned reg) {
    const RegisterName* r = register_part(reg);
    if (r == nullptr) return "?";
    std::string kind = "r";  // appended, not "r" + ...: GCC 12 misreads that as an overlapping copy
    return kind += std::to_string(r->bits);
}

bool is_address_register(unsigned reg) {
    const RegisterName* r = register_part(reg);
    return r != nullptr && r->bits == 64;
}

bool is_legacy_prefix(std::uint8_t b) {
    switch (b) {
        case 0xF0:
        case 0xF2:
        case 0xF3:
        case 0x2E:
        case 0x36:
        case 0x3E:
        case 0x26:
        case 0x64:
        case 0x65:
        case 0x66:
        case 0x67: return true;
        default: return false;
    }
}

// The form of a decoded instruction, spelled as in accepted_forms().
std::string form_of(csh cs, const cs_insn& insn) {
    const cs_x86& x = insn.detail->x86;
    // The legacy prefixes as encoded: the decoder does not report every one
    // (f3 on a ret, say), and each may change what the instruction does. A REX
    // byte before one of them is ignored by the CPU, so the scan goes past it.
    std::string form;
    for (std::size_t i = 0; i < insn.size; ++i) {
        const std::uint8_t b = insn.bytes[i];
        if (is_legacy_prefix(b))
            form += hex(b).substr(2) + " ";
        else if (b < 0x40 || b > 0x4F)
            break;
    }
    form += cs_insn_name(cs, insn.id);
    for (unsigned i = 0; i < x.op_count; ++i) {
        const cs_x86_op& op = x.operands[i];
        form += i == 0 ? " " : ", ";
        switch (op.type) {
            case X86_OP_REG: form += register_kind(op.reg); break;
            case X86_OP_MEM: {
                const bool plain = op.mem.segment == X86_REG_INVALID && x.addr_size == 8 &&
                                   (op.mem.base == X86_REG_INVALID || op.mem.base == X86_REG_RIP ||
                                    is_address_register(op.mem.base)) &&
                                   (op.mem.index == X86_REG_INVALID || is_address_register(op.mem.index));
                form += plain ? "m" + std::to_string(op.size * 8) : "m?";
                break;
            }
            case X86_OP_IMM:
                if (is_branch(insn.id)) {
                    form += "rel" + std::to_string(x.encoding.imm_size * 8);
                } else if (is_shift(insn.id) && (op.imm & (x.operands[0].size == 8 ? 63 : 31)) == 0) {
                    form += "0";  // a count that masks to zero leaves the flags alone: not modelled
                } else if (x.encoding.imm_size == 0) {
                    form += std::to_string(op.imm);
                } else {
                    form += "imm" + std::to_string(x.encoding.imm_size * 8);
                }
                break;
            default: form += "?"; break;
        }
    }
    return form;
}

// What the instruction does, by capstone's id; false for an id no accepted
// form has.
bool operation_of(unsigned id, Instruction& insn) {
    for (const ConditionName& c : kConditions) {
        const Operation op = id == c.cmov  ? Operation::cmov
                             : id == c.set ? Operation::set
                             : id == c.jcc ? Operation::jcc
                                           : Operation::nop;
        if (op == Operation::nop) continue;
        insn.operation = op;
        insn.condition = c.condition;
        return true;
    }
    const auto it = operations().find(id);
    if (it == operations().end()) return false;
    insn.operation = it->second;
    return true;
}

// An operand of an accepted form: every register and memory operand names
// parts of general-purpose registers only.
Operand operand_of(const cs_x86_op& op) {
    Operand out;
    switch (op.type) {
        case X86_OP_REG: {
            const RegisterName* r = register_part(op.reg);
            out.kind = Operand::kRegister;
            out.bits = r->bits;
            out.reg = r->reg;
            out.high_byte = r->high_byte;
            break;
        }
        case X86_OP_MEM:
            out.kind = Operand::kMemory;
            out.bits = static_cast<unsigned>(op.size) * 8;
            if (op.mem.base == X86_REG_RIP) {
                out.base = Operand::kRipBase;
            } else if (op.mem.base != X86_REG_INVALID) {
                out.base = Operand::kBaseRegister;
                out.base_reg = register_part(op.mem.base)->reg;
            }
            if (op.mem.index != X86_REG_INVALID) out.index = register_part(op.mem.index)->reg;
            out.scale = static_cast<unsigned>(op.mem.scale);
            out.displacement = op.mem.disp;
            break;
        default:
            out.kind = Operand::kImmediate;
            out.bits = static_cast<unsigned>(op.size) * 8;
            out.value = op.imm;
            break;
    }
    return out;
}

}  // namespace

struct Decoder::Handle {
    csh cs = 0;
};

Decoder::Decoder() : handle_(std::make_unique<Handle>()) {
    if (cs_open(CS_ARCH_X86, CS_MODE_64, &handle_->cs) != CS_ERR_OK) handle_->cs = 0;
    if (handle_->cs != 0) cs_option(handle_->cs, CS_OPT_DETAIL, CS_OPT_ON);
}

Decoder::~Decoder() {
    if (handle_->cs != 0) cs_close(&handle_->cs);
}

std::optional<Instruction> Decoder::decode(const std::vector<std::uint8_t>& code, std::uint64_t at,
                                           std::string& error) const {
    static const std::set<std::string> accepted = [] {
        std::set<std::string> names;
        for (const AcceptedForm& f : accepted_forms()) names.insert(f.name);
        return names;
    }();
    const csh cs = handle_->cs;
    if (cs == 0) {
        error = "capstone cannot be opened for x86-64";
        return std::nullopt;
    }
    cs_insn* decoded = nullptr;
    if (at >= code.size() || cs_disasm(cs, code.data() + at, code.size() - at, at, 1, &decoded) != 1) {
        error = "undecodable bytes at +" + hex(at);
        return std::nullopt;
    }
    const std::unique_ptr<cs_insn, void (*)(cs_insn*)> owned(decoded, [](cs_insn* i) { cs_free(i, 1); });
    Instruction insn;
    insn.address = decoded->address;
    insn.size = decoded->size;
    insn.text = std::string(decoded->mnemonic) + (decoded->op_str[0] != '\0' ? " " : "") + decoded->op_str;
    insn.form = form_of(cs, *decoded);
    if (accepted.count(insn.form) == 0 || !operation_of(decoded->id, insn)) {
        error = "unmodelled instruction at +" + hex(insn.address) + " (" + insn.text + "): form \"" + insn.form + "\"";
        return std::nullopt;
    }
    const cs_x86& x = decoded->detail->x86;
    for (unsigned i = 0; i < x.op_count; ++i) insn.operands.push_back(operand_of(x.operands[i]));
    insn.immediate_offset = x.encoding.imm_offset;
    insn.immediate_size = x.encoding.imm_size;
    return insn;
}

const std::vector<AcceptedForm>& accepted_forms() {
    static const std::vector<AcceptedForm> forms = build_forms();
    return forms;
}

std::optional<RegisterPart> register_part_of(unsigned capstone_register) {
    const RegisterName* r = register_part(capstone_register);
    if (r == nullptr) return std::nullopt;
    return RegisterPart{r->reg, r->bits, r->high_byte};
}

std::optional<Condition> condition_of(unsigned capstone_instruction) {
    for (const ConditionName& c : kConditions) {
        if (capstone_instruction == c.cmov || capstone_instruction == c.set || capstone_instruction == c.jcc) {
            return c.condition;
        }
    }
    return std::nullopt;
}

bool endbr64_at(const std::vector<std::uint8_t>& bytes, std::uint64_t at) {
    static constexpr std::uint8_t kEndbr64[] = {0xf3, 0x0f, 0x1e, 0xfa};
    return at <= bytes.size() && bytes.size() - at >= sizeof kEndbr64 &&
           std::equal(std::begin(kEndbr64), std::end(kEndbr64), bytes.begin() + static_cast<std::ptrdiff_t>(at));
}

}  // namespace syscall_ret::verify::x86
