// SPDX-License-Identifier: MIT
#include "verify/x86/decoder.h"

#include <Zydis/Zydis.h>
#include <capstone/capstone.h>

#include <algorithm>
#include <array>
#include <iterator>
#include <map>
#include <set>
#include <sstream>

#include "verify/report/hex.h"
#include "verify/x86/capstone_names.h"

namespace syscall_ret::verify::x86 {

namespace {

// Every name capstone gives a part of a general-purpose register.
struct RegisterName {
    // Indexes the table in register_part, which has X86_REG_ENDING entries, so it must lie below
    // that bound.
    unsigned id;
    Register reg;
    // Width of the named part, 8 to 64. register_kind prints it after "r", so it decides which
    // accepted form an operand can match.
    unsigned bits;
    bool high_byte;  // ah, ch, dh, bh
};
// The order of the rows does not matter, as register_part indexes them by id. A register without a
// row, such as rip or a vector register, has no part here, and form_of then spells an operand that
// names it as "?".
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

// kRegisterParts by capstone's id, looked up on every operand of every
// instruction a module's sweep decodes.
const RegisterName* register_part(unsigned id) {
    // Built on the first call from pointers into kRegisterParts, which lives as long as the
    // program. Ids without a row keep the null pointer the table is value-initialized with.
    static const std::array<const RegisterName*, X86_REG_ENDING> by_id = [] {
        std::array<const RegisterName*, X86_REG_ENDING> table{};
        for (const RegisterName& r : kRegisterParts) table[r.id] = &r;
        return table;
    }();
    // An id past the table's end gives null, as an unknown register does, so callers have one
    // failure to test for.
    return id < by_id.size() ? by_id[id] : nullptr;
}

// The conditions by their mnemonic's suffix, and capstone's instruction of
// each for cmov, set and jcc.
struct ConditionName {
    const char* suffix;
    Condition condition;
    unsigned cmov, set, jcc;
};
// The parity conditions have no row, so jp, setp and cmovp are refused by operation_of and
// condition_of gives none for them. build_forms loops over this same table: a row added here also
// widens the set of accepted forms.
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
    // base + 1 is the opcode that writes to r/m from a register, base + 3 the one that writes to a
    // register from r/m: for sub, 0x29 and 0x2B.
    std::uint8_t base;
    // Goes in the reg field of the ModRM byte, where opcodes 0x81 and 0x83 keep the choice of
    // operation.
    std::uint8_t digit;
};
// adc and sbb, digits 2 and 3, have no row, so no form of theirs is accepted. In each row the base
// is eight times the digit, as 0x28 is for sub's 5.
const Alu kAlu[] = {{"add", 0x00, 0}, {"or", 0x08, 1},  {"and", 0x20, 4},
                    {"sub", 0x28, 5}, {"xor", 0x30, 6}, {"cmp", 0x38, 7}};
struct Shift {
    const char* name;
    std::uint8_t digit;
};
// The digits select the shift under opcodes 0xC1 and 0xD1. Rotates share those opcodes with other
// digits, and are not accepted.
const Shift kShifts[] = {{"shl", 4}, {"shr", 5}, {"sar", 7}};

// The operation of each instruction of an accepted form, by capstone's id.
const std::map<unsigned, Operation>& operations() {
    // movabs maps to mov, so both are spelled "mov" in a reading, as Zydis has one mnemonic for
    // them. cmov, set and jcc are absent because they also need a condition: operation_of finds
    // them in kConditions first.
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

// Takes its left side by value so that a chain of pieces builds up one vector. An empty left side,
// as the REX piece is for 32 bits, adds nothing.
Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Operands of the examples: the register forms use rcx (and rax), the memory
// forms [rsp + 8].
const Bytes kAtRspPlus8 = {0x24, 0x08};  // SIB and disp8 after a ModRM of mod 01, r/m 100
// Packs the three fields without masking them, so reg and rm must be below 8. For instance
// modrm(3, kRcx, kRax) is 11 001 000, or 0xC8, and modrm(1, kRax, 4) is 01 000 100, or 0x44, which
// announces a SIB byte and an 8-bit displacement.
std::uint8_t modrm(unsigned mod, unsigned reg, unsigned rm) {
    return static_cast<std::uint8_t>(mod << 6 | reg << 3 | rm);
}
// Needs each Condition's value to be the four-bit code the CPU uses in these opcodes: e, code 4,
// turns 0x70 into 0x74 for the short jump and 0x80 into 0x84 for the long one.
std::uint8_t plus(std::uint8_t opcode, Condition c) {
    return static_cast<std::uint8_t>(opcode + static_cast<std::uint8_t>(c));
}

// Pairs the name of each accepted form with bytes that encode one instance of it. decode looks a
// form up by its exact text, so a name here must match what form_of spells down to the spaces, the
// prefixes and capstone's own mnemonic; a name spelled otherwise would accept nothing.
std::vector<AcceptedForm> build_forms() {
    std::vector<AcceptedForm> forms;
    const auto add = [&forms](const std::string& name, const Bytes& example) { forms.push_back({name, example}); };
    const Bytes imm32 = {0x00, 0xF0, 0xFF, 0xFF};  // -4096
    for (const unsigned bits : {32U, 64U}) {
        const std::string r = "r" + std::to_string(bits), m = "m" + std::to_string(bits);
        // 0x48 is the REX prefix with its W bit, which makes the operands 64 bits wide; without it
        // the same opcode works on 32. The prefix has no part in the form's name, since the
        // operand widths already tell the two apart.
        const Bytes w = bits == 64 ? Bytes{0x48} : Bytes{};
        for (const Alu& a : kAlu) {
            const std::string n = a.name;
            const auto opcode = [&a](unsigned more) { return static_cast<std::uint8_t>(a.base + more); };
            // The destination is the r/m field and the source the reg field: the 64-bit add gives
            // 48 01 C8, which is add rax, rcx.
            add(n + " " + r + ", " + r, w + Bytes{opcode(1), modrm(3, kRcx, kRax)});
            add(n + " " + r + ", " + m, w + Bytes{opcode(3), modrm(1, kRax, 4)} + kAtRspPlus8);
            add(n + " " + m + ", " + r, w + Bytes{opcode(1), modrm(1, kRax, 4)} + kAtRspPlus8);
            // Opcode 0x83 sign-extends its byte, so 0x80 stands for -128: the 64-bit add gives 48
            // 83 C1 80, add rcx, -128.
            add(n + " " + r + ", imm8", w + Bytes{0x83, modrm(3, a.digit, kRcx), 0x80});
            add(n + " " + r + ", imm32", w + Bytes{0x81, modrm(3, a.digit, kRcx)} + imm32);
            add(n + " " + m + ", imm8", w + Bytes{0x83, modrm(1, a.digit, 4)} + kAtRspPlus8 + Bytes{0x80});
            add(n + " " + m + ", imm32", w + Bytes{0x81, modrm(1, a.digit, 4)} + kAtRspPlus8 + imm32);
        }
        add("test " + r + ", " + r, w + Bytes{0x85, modrm(3, kRcx, kRax)});
        add("test " + m + ", " + r, w + Bytes{0x85, modrm(1, kRax, 4)} + kAtRspPlus8);
        // test has no encoding with a sign-extended byte, so unlike the operations of kAlu it gets
        // no imm8 form at these widths.
        add("test " + r + ", imm32", w + Bytes{0xF7, modrm(3, 0, kRcx)} + imm32);
        add("test " + m + ", imm32", w + Bytes{0xF7, modrm(1, 0, 4)} + kAtRspPlus8 + imm32);
        add("mov " + r + ", " + r, w + Bytes{0x89, modrm(3, kRcx, kRax)});
        add("mov " + r + ", " + m, w + Bytes{0x8B, modrm(1, kRax, 4)} + kAtRspPlus8);
        add("mov " + m + ", " + r, w + Bytes{0x89, modrm(1, kRax, 4)} + kAtRspPlus8);
        add("mov " + r + ", imm32", w + Bytes{0xC7, modrm(3, 0, kRcx), 0xFF, 0xFF, 0xFF, 0xFF});
        add("mov " + m + ", imm32", w + Bytes{0xC7, modrm(1, 0, 4)} + kAtRspPlus8 + imm32);
        // lea rax, [rax + rcx*8]
        add("lea " + r + ", " + m, w + Bytes{0x8D, modrm(0, kRax, 4), 0xC8});
        // neg, not, inc and dec are accepted on registers only. The same operations on memory
        // spell a form with "m32" or "m64", which is not in the list.
        add("neg " + r, w + Bytes{0xF7, modrm(3, 3, kRcx)});
        add("not " + r, w + Bytes{0xF7, modrm(3, 2, kRcx)});
        add("inc " + r, w + Bytes{0xFF, modrm(3, 0, kRcx)});
        add("dec " + r, w + Bytes{0xFF, modrm(3, 1, kRcx)});
        for (const Shift& sh : kShifts) {
            add(std::string(sh.name) + " " + r + ", imm8", w + Bytes{0xC1, modrm(3, sh.digit, kRcx), 0x03});
            // Opcode 0xD1 shifts by one and encodes no immediate, which form_of spells as the
            // count itself, "1". A shift by cl has a register as its second operand and matches
            // neither form.
            add(std::string(sh.name) + " " + r + ", 1", w + Bytes{0xD1, modrm(3, sh.digit, kRcx)});
        }
        for (const ConditionName& c : kConditions) {
            // cmov's destination is the reg field and its source the r/m field, the reverse of the
            // 0x89 mov above. A cmov that loads from memory is not accepted.
            add(std::string("cmov") + c.suffix + " " + r + ", " + r,
                w + Bytes{0x0F, plus(0x40, c.condition), modrm(3, kRax, kRcx)});
        }
    }
    // Narrow stores, of a register's low half or byte.
    add("66 mov m16, r16", {0x66, 0x89, modrm(1, kRax, 4), 0x24, 0x08});
    add("mov m8, r8", {0x88, modrm(1, kRax, 4), 0x24, 0x08});
    // Named movabs because form_of uses capstone's name for the id, although operation_of turns it
    // into a plain mov.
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
    // Only the bare return: ret with a count of bytes to pop has an immediate operand, so its form
    // differs and is refused.
    add("ret", {0xC3});
    add("jmp rel8", {0xEB, 0x10});
    add("jmp rel32", {0xE9, 0x10, 0, 0, 0});
    add("nop", {0x90});
    add("nop m32", {0x0F, 0x1F, 0x00});
    // form_of writes one "66 " for each such byte, so a nop padded with two of them has another
    // name and is refused.
    add("66 nop m16", {0x66, 0x0F, 0x1F, 0x44, 0x00, 0x00});
    add("f3 endbr64", {0xF3, 0x0F, 0x1E, 0xFA});
    return forms;
}

// Relies on capstone numbering its conditional jumps together, from JAE to JS. Were a jump outside
// that range, form_of would spell its target as "imm" instead of "rel", and no listed form would
// match.
bool is_branch(unsigned id) {
    return id == X86_INS_CALL || id == X86_INS_JMP || (id >= X86_INS_JAE && id <= X86_INS_JS);
}

bool is_shift(unsigned id) { return id == X86_INS_SHL || id == X86_INS_SHR || id == X86_INS_SAR; }

std::string register_kind(unsigned reg) {
    const RegisterName* r = register_part(reg);
    // The question mark occurs in no accepted name, so an operand outside the general-purpose
    // registers makes decode refuse the whole instruction.
    if (r == nullptr) return "?";
    std::string kind = "r";  // appended, not "r" + ...: GCC 12 misreads that as an overlapping copy
    return kind += std::to_string(r->bits);
}

bool is_address_register(unsigned reg) {
    // rip is not in kRegisterParts and fails this test, so form_of allows it as a base separately.
    // A 32-bit address register such as eax fails on its width.
    const RegisterName* r = register_part(reg);
    return r != nullptr && r->bits == 64;
}

// The lock prefix, the two repeat prefixes, the six segment overrides, and the operand-size and
// address-size prefixes. REX bytes are not among them; form_of steps over those on its own.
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
    // detail is filled in only because the constructor turns CS_OPT_DETAIL on; without that option
    // this would dereference null.
    const cs_x86& x = insn.detail->x86;
    // The legacy prefixes as encoded: the decoder does not report every one
    // (f3 on a ret, say), and each may change what the instruction does. A REX
    // byte before one of them is ignored by the CPU, so the scan goes past it.
    std::string form;
    // Stops at the first byte that is neither a legacy prefix nor a REX byte. For 66 0F 1F 44 00
    // 00 it writes "66 " and stops at 0F, and the form ends up as "66 nop m16".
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
                // Plain memory has no segment override, 64-bit addressing, and a base and index
                // that are each absent or a 64-bit general-purpose register; the base may also be
                // rip. Anything else becomes "m?", which no accepted form contains. operand_of
                // depends on this when it looks up the base and index without a null test.
                const bool plain = op.mem.segment == X86_REG_INVALID && x.addr_size == 8 &&
                                   (op.mem.base == X86_REG_INVALID || op.mem.base == X86_REG_RIP ||
                                    is_address_register(op.mem.base)) &&
                                   (op.mem.index == X86_REG_INVALID || is_address_register(op.mem.index));
                form += plain ? "m" + std::to_string(op.size * 8) : "m?";
                break;
            }
            case X86_OP_IMM:
                if (is_branch(insn.id)) {
                    // The encoded size separates rel8 from rel32. An indirect call or jump has a
                    // register or memory operand instead, and so gets a form that is not in the
                    // list.
                    form += "rel" + std::to_string(x.encoding.imm_size * 8);
                } else if (is_shift(insn.id) && (op.imm & (x.operands[0].size == 8 ? 63 : 31)) == 0) {
                    // A 32-bit shift by 32 gives 32 & 31 = 0 and lands here, while a 64-bit shift
                    // by 32 gives 32 & 63 = 32 and stays "imm8".
                    form += "0";  // a count that masks to zero leaves the flags alone: not modelled
                } else if (x.encoding.imm_size == 0) {
                    // No immediate byte is encoded, so the operand is implied by the opcode: this
                    // yields the "1" of the shifts by one.
                    form += std::to_string(op.imm);
                } else {
                    // Uses the encoded size, not the operand's: adding a sign-extended byte to rcx
                    // is "add r64, imm8", although the operand is 64 bits wide.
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
        // nop only marks that this row does not match. The real nop is found below, through
        // operations().
        if (op == Operation::nop) continue;
        insn.operation = op;
        // Set for cmov, set and jcc alone; for the other operations the condition keeps the value
        // the instruction was created with.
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
            // Not tested for null: decode calls this after the form was accepted, and a register
            // without a row would have put "?" in the form.
            const RegisterName* r = register_part(op.reg);
            out.kind = Operand::kRegister;
            out.bits = r->bits;
            out.reg = r->reg;
            out.high_byte = r->high_byte;
            break;
        }
        case X86_OP_MEM:
            out.kind = Operand::kMemory;
            // Capstone counts operand sizes in bytes and Operand in bits, so 8 becomes 64.
            out.bits = static_cast<unsigned>(op.size) * 8;
            if (op.mem.base == X86_REG_RIP) {
                out.base = Operand::kRipBase;
            } else if (op.mem.base != X86_REG_INVALID) {
                out.base = Operand::kBaseRegister;
                out.base_reg = register_part(op.mem.base)->reg;
            }
            if (op.mem.index != X86_REG_INVALID) out.index = register_part(op.mem.index)->reg;
            out.scale = static_cast<unsigned>(op.mem.scale);
            // Kept as encoded, also for a rip base: the address of the next instruction is not
            // added here, nor in second_reading, so the two compare equal.
            out.displacement = op.mem.disp;
            break;
        default:
            out.kind = Operand::kImmediate;
            out.bits = static_cast<unsigned>(op.size) * 8;
            // For a relative branch capstone gives the target, not the encoded distance. It is
            // counted from the address decode passed in, so it is an offset into the same code.
            out.value = op.imm;
            break;
    }
    return out;
}

// --- the second reading: Zydis ---

// The operation of each accepted form's mnemonic as Zydis names it, and its
// name as the readings spell it.
struct ZydisOperation {
    ZydisMnemonic mnemonic;
    Operation operation;
    const char* name;
};
// Searched both ways: zydis_mnemonic goes from mnemonic to name, and mnemonic_of from operation to
// name. An operation that a capstone form can have but that has no row here would be spelled "?"
// and make the two readings differ.
const ZydisOperation kZydisOperations[] = {
    {ZYDIS_MNEMONIC_ADD, Operation::add, "add"},       {ZYDIS_MNEMONIC_OR, Operation::or_, "or"},
    {ZYDIS_MNEMONIC_AND, Operation::and_, "and"},      {ZYDIS_MNEMONIC_SUB, Operation::sub, "sub"},
    {ZYDIS_MNEMONIC_XOR, Operation::xor_, "xor"},      {ZYDIS_MNEMONIC_CMP, Operation::cmp, "cmp"},
    {ZYDIS_MNEMONIC_TEST, Operation::test, "test"},    {ZYDIS_MNEMONIC_MOV, Operation::mov, "mov"},
    {ZYDIS_MNEMONIC_LEA, Operation::lea, "lea"},       {ZYDIS_MNEMONIC_NEG, Operation::neg, "neg"},
    {ZYDIS_MNEMONIC_NOT, Operation::not_, "not"},      {ZYDIS_MNEMONIC_INC, Operation::inc, "inc"},
    {ZYDIS_MNEMONIC_DEC, Operation::dec, "dec"},       {ZYDIS_MNEMONIC_SHL, Operation::shl, "shl"},
    {ZYDIS_MNEMONIC_SHR, Operation::shr, "shr"},       {ZYDIS_MNEMONIC_SAR, Operation::sar, "sar"},
    {ZYDIS_MNEMONIC_PUSH, Operation::push, "push"},    {ZYDIS_MNEMONIC_POP, Operation::pop, "pop"},
    {ZYDIS_MNEMONIC_LEAVE, Operation::leave, "leave"}, {ZYDIS_MNEMONIC_CALL, Operation::call, "call"},
    {ZYDIS_MNEMONIC_RET, Operation::ret, "ret"},       {ZYDIS_MNEMONIC_JMP, Operation::jmp, "jmp"},
    {ZYDIS_MNEMONIC_NOP, Operation::nop, "nop"},       {ZYDIS_MNEMONIC_ENDBR64, Operation::endbr64, "endbr64"},
};
// Zydis's cmov, set and jcc of each condition.
struct ZydisCondition {
    Condition condition;
    ZydisMnemonic cmov, set, jcc;
};
// Zydis names several conditions differently, such as nb for ae, z for e and nbe for a. Pairing
// them through Condition lets both readings use the suffixes of kConditions, so JNBE is spelled
// "ja" on either side.
const ZydisCondition kZydisConditions[] = {
    {Condition::o, ZYDIS_MNEMONIC_CMOVO, ZYDIS_MNEMONIC_SETO, ZYDIS_MNEMONIC_JO},
    {Condition::no, ZYDIS_MNEMONIC_CMOVNO, ZYDIS_MNEMONIC_SETNO, ZYDIS_MNEMONIC_JNO},
    {Condition::b, ZYDIS_MNEMONIC_CMOVB, ZYDIS_MNEMONIC_SETB, ZYDIS_MNEMONIC_JB},
    {Condition::ae, ZYDIS_MNEMONIC_CMOVNB, ZYDIS_MNEMONIC_SETNB, ZYDIS_MNEMONIC_JNB},
    {Condition::e, ZYDIS_MNEMONIC_CMOVZ, ZYDIS_MNEMONIC_SETZ, ZYDIS_MNEMONIC_JZ},
    {Condition::ne, ZYDIS_MNEMONIC_CMOVNZ, ZYDIS_MNEMONIC_SETNZ, ZYDIS_MNEMONIC_JNZ},
    {Condition::be, ZYDIS_MNEMONIC_CMOVBE, ZYDIS_MNEMONIC_SETBE, ZYDIS_MNEMONIC_JBE},
    {Condition::a, ZYDIS_MNEMONIC_CMOVNBE, ZYDIS_MNEMONIC_SETNBE, ZYDIS_MNEMONIC_JNBE},
    {Condition::s, ZYDIS_MNEMONIC_CMOVS, ZYDIS_MNEMONIC_SETS, ZYDIS_MNEMONIC_JS},
    {Condition::ns, ZYDIS_MNEMONIC_CMOVNS, ZYDIS_MNEMONIC_SETNS, ZYDIS_MNEMONIC_JNS},
    {Condition::l, ZYDIS_MNEMONIC_CMOVL, ZYDIS_MNEMONIC_SETL, ZYDIS_MNEMONIC_JL},
    {Condition::ge, ZYDIS_MNEMONIC_CMOVNL, ZYDIS_MNEMONIC_SETNL, ZYDIS_MNEMONIC_JNL},
    {Condition::le, ZYDIS_MNEMONIC_CMOVLE, ZYDIS_MNEMONIC_SETLE, ZYDIS_MNEMONIC_JLE},
    {Condition::g, ZYDIS_MNEMONIC_CMOVNLE, ZYDIS_MNEMONIC_SETNLE, ZYDIS_MNEMONIC_JNLE},
};

const char* suffix_of(Condition c) {
    for (const ConditionName& n : kConditions) {
        if (n.condition == c) return n.suffix;
    }
    return "?";
}

// The mnemonic of an operation as both readings spell it.
std::string mnemonic_of(Operation op, Condition c) {
    // The condition counts only for these three; for any other operation it is ignored, whatever
    // value it holds.
    switch (op) {
        case Operation::cmov: return std::string("cmov") + suffix_of(c);
        case Operation::set: return std::string("set") + suffix_of(c);
        case Operation::jcc: return std::string("j") + suffix_of(c);
        default: break;
    }
    for (const ZydisOperation& z : kZydisOperations) {
        if (z.operation == op) return z.name;
    }
    return "?";
}

std::string zydis_mnemonic(ZydisMnemonic m) {
    for (const ZydisCondition& c : kZydisConditions) {
        if (m == c.cmov) return mnemonic_of(Operation::cmov, c.condition);
        if (m == c.set) return mnemonic_of(Operation::set, c.condition);
        if (m == c.jcc) return mnemonic_of(Operation::jcc, c.condition);
    }
    for (const ZydisOperation& z : kZydisOperations) {
        if (z.mnemonic == m) return z.name;
    }
    // A mnemonic outside both tables gets a name that mnemonic_of cannot produce. The readings
    // then differ, and the error message shows what Zydis saw.
    const char* name = ZydisMnemonicGetString(m);
    return std::string("Zydis's ") + (name != nullptr ? name : "?");
}

// A register as Zydis names it, as an operand's; false for one that is no
// part of a general-purpose register.
bool zydis_register(ZydisRegister reg, Register& out, unsigned& bits, bool& high_byte) {
    // Must follow the numbering of Register, because the index that matches is cast straight to
    // one below.
    static constexpr ZydisRegister kFull[kRegisterCount] = {
        ZYDIS_REGISTER_RAX, ZYDIS_REGISTER_RCX, ZYDIS_REGISTER_RDX, ZYDIS_REGISTER_RBX,
        ZYDIS_REGISTER_RSP, ZYDIS_REGISTER_RBP, ZYDIS_REGISTER_RSI, ZYDIS_REGISTER_RDI,
        ZYDIS_REGISTER_R8,  ZYDIS_REGISTER_R9,  ZYDIS_REGISTER_R10, ZYDIS_REGISTER_R11,
        ZYDIS_REGISTER_R12, ZYDIS_REGISTER_R13, ZYDIS_REGISTER_R14, ZYDIS_REGISTER_R15};
    // Widens any part to its full register, so al, ah, ax and eax all become rax. A register of
    // another kind widens to something not in kFull, and the function returns false with its
    // outputs untouched.
    const ZydisRegister full = ZydisRegisterGetLargestEnclosing(ZYDIS_MACHINE_MODE_LONG_64, reg);
    for (unsigned r = 0; r < kRegisterCount; ++r) {
        if (kFull[r] != full) continue;
        out = static_cast<Register>(r);
        // Takes the width of the register as named, not of the enclosing one: eax gives kRax with
        // 32 bits.
        bits = ZydisRegisterGetWidth(ZYDIS_MACHINE_MODE_LONG_64, reg);
        high_byte = reg == ZYDIS_REGISTER_AH || reg == ZYDIS_REGISTER_CH || reg == ZYDIS_REGISTER_DH ||
                    reg == ZYDIS_REGISTER_BH;
        return true;
    }
    return false;
}

// Both readings alike where the two decoders speak of the same thing in
// different words: an immediate as the operand size the instruction works
// in takes it (its encoded size is compared apart), lea's memory operand,
// which is only an address, as no size (one says the destination's, the
// other the address's), a scale without an index as 1, and nop's register
// field, which the CPU ignores and one lists as an operand, as none.
void normalize(Reading& r) {
    if (r.mnemonic == "nop" && r.operands.size() > 1) r.operands.resize(1);
    // The first operand sets the width when it is a register or memory. With an immediate first,
    // as in push or a direct jump, 64 stays, so the value is compared in full.
    unsigned width = 64;
    if (!r.operands.empty() && r.operands[0].kind != Operand::kImmediate) width = r.operands[0].bits;
    for (Operand& op : r.operands) {
        if (op.kind == Operand::kImmediate) {
            op.bits = width;
            // With a 32-bit destination, -4096 may arrive as 0xFFFFFFFFFFFFF000 or as 0xFFFFF000,
            // and both become 0xFFFFF000. A width of 64 is left out because the value already fits
            // and shifting by 64 is undefined.
            if (width > 0 && width < 64)
                op.value = static_cast<std::int64_t>(static_cast<std::uint64_t>(op.value) & ((1ULL << width) - 1));
        }
        if (op.kind == Operand::kMemory && r.mnemonic == "lea") op.bits = 0;
        if (op.kind == Operand::kMemory && !op.index) op.scale = 1;
    }
}

std::string describe(const Operand& op) {
    std::ostringstream out;
    switch (op.kind) {
        case Operand::kRegister:
            out << "r" << op.bits << " " << (op.high_byte ? "high " : "") << kRegisterNames[op.reg];
            break;
        case Operand::kMemory:
            // A size of zero is what normalize leaves on lea's operand, hence "address" in place
            // of a width.
            out << (op.bits == 0 ? std::string("address") : "m" + std::to_string(op.bits)) << " ["
                << (op.base == Operand::kRipBase        ? "rip"
                    : op.base == Operand::kBaseRegister ? kRegisterNames[op.base_reg]
                                                        : "no base");
            if (op.index) out << " + " << kRegisterNames[*op.index] << "*" << op.scale;
            // A negative displacement prints as its 64-bit two's complement, so -8 ends in
            // ...fff8.
            out << " + " << hex(static_cast<std::uint64_t>(op.displacement)) << "]";
            break;
        case Operand::kImmediate: out << "imm" << op.bits << " " << hex(static_cast<std::uint64_t>(op.value)); break;
    }
    return out.str();
}

// Capstone's reading, from the instruction it decoded.
Reading first_reading(const cs_insn& decoded, const Instruction& insn) {
    Reading r;
    r.length = insn.size;
    r.mnemonic = mnemonic_of(insn.operation, insn.condition);
    // Capstone has one slot for each group of prefixes and leaves zero in an unused one. The list
    // is sorted afterwards, as second_reading's is, so the order of encoding does not count as a
    // difference.
    for (const std::uint8_t p : decoded.detail->x86.prefix) {
        if (p != 0) r.prefixes.push_back(p);
    }
    std::sort(r.prefixes.begin(), r.prefixes.end());
    // normalize works on this copy, so the instruction that decode returns keeps its immediates,
    // sizes and scales as capstone gave them.
    r.operands = insn.operands;
    r.immediate_offset = insn.immediate_offset;
    r.immediate_size = insn.immediate_size;
    normalize(r);
    return r;
}

}  // namespace

std::string describe(const Reading& r) {
    std::string out = std::to_string(r.length) + " bytes, " + r.mnemonic;
    if (!r.prefixes.empty()) {
        out += ", prefixes";
        for (const std::uint8_t p : r.prefixes) (out += " ") += hex(p).substr(2);
    }
    for (std::size_t i = 0; i < r.operands.size(); ++i)
        (out += i == 0 ? ", operands " : ", ") += describe(r.operands[i]);
    // The offset counts from the instruction's first byte. Nothing is printed when no immediate is
    // encoded, as with a shift by one.
    if (r.immediate_size > 0) {
        out +=
            ", immediate of " + std::to_string(r.immediate_size) + " bytes at +" + std::to_string(r.immediate_offset);
    }
    return out;
}

struct Decoder::Handle {
    // Zero means capstone is not open; decode and the destructor both test for it.
    csh cs = 0;
    ZydisDecoder zydis{};
    bool zydis_open = false;
};

// A library that cannot be opened raises no exception here. Without capstone, decode returns an
// error before reading a byte; without Zydis, second_reading gives nothing, and decode reports
// each instruction it would otherwise accept as a disagreement.
Decoder::Decoder() : handle_(std::make_unique<Handle>()) {
    if (cs_open(CS_ARCH_X86, CS_MODE_64, &handle_->cs) != CS_ERR_OK) handle_->cs = 0;
    // form_of, first_reading and decode read the operands, prefixes and encoding from the detail,
    // which capstone supplies only with this option on.
    if (handle_->cs != 0) cs_option(handle_->cs, CS_OPT_DETAIL, CS_OPT_ON);
    handle_->zydis_open =
        ZYAN_SUCCESS(ZydisDecoderInit(&handle_->zydis, ZYDIS_MACHINE_MODE_LONG_64, ZYDIS_STACK_WIDTH_64));
}

std::optional<Reading> Decoder::second_reading(std::span<const std::uint8_t> code, std::uint64_t at) const {
    ZydisDecodedInstruction insn;
    ZydisDecodedOperand operands[ZYDIS_MAX_OPERAND_COUNT];
    // The bound is tested before the call so that code.size() - at cannot wrap around. insn and
    // operands start uninitialized and are read only once the decoding has succeeded.
    if (!handle_->zydis_open || at >= code.size() ||
        !ZYAN_SUCCESS(ZydisDecoderDecodeFull(&handle_->zydis, code.data() + at, code.size() - at, &insn, operands))) {
        return std::nullopt;
    }
    Reading r;
    r.length = insn.length;
    r.mnemonic = zydis_mnemonic(insn.mnemonic);
    // A mandatory prefix is part of the opcode (f3 of endbr64), which the mnemonic names.
    for (unsigned i = 0; i < insn.raw.prefix_count; ++i) {
        const auto& p = insn.raw.prefixes[i];
        // Zydis lists a REX byte among the raw prefixes too; is_legacy_prefix drops it, since its
        // effect already shows in the operands.
        if (is_legacy_prefix(p.value) && p.type != ZYDIS_PREFIX_TYPE_MANDATORY) r.prefixes.push_back(p.value);
    }
    std::sort(r.prefixes.begin(), r.prefixes.end());
    // Hidden operands, such as the stack slot a push writes, are left out, because capstone's list
    // does not have them either.
    for (unsigned i = 0; i < insn.operand_count_visible; ++i) {
        const ZydisDecodedOperand& z = operands[i];
        Operand op;
        // Already in bits, unlike capstone's size. For a register, zydis_register replaces it with
        // the register's own width.
        op.bits = z.size;
        switch (z.type) {
            case ZYDIS_OPERAND_TYPE_REGISTER:
                op.kind = Operand::kRegister;
                if (!zydis_register(z.reg.value, op.reg, op.bits, op.high_byte)) return std::nullopt;
                break;
            case ZYDIS_OPERAND_TYPE_MEMORY: {
                op.kind = Operand::kMemory;
                // Needed to call zydis_register but not used afterwards: an address register of
                // another width has already been refused by form_of in decode.
                unsigned bits = 0;
                bool high = false;
                if (z.mem.base == ZYDIS_REGISTER_RIP) {
                    op.base = Operand::kRipBase;
                } else if (z.mem.base != ZYDIS_REGISTER_NONE) {
                    op.base = Operand::kBaseRegister;
                    if (!zydis_register(z.mem.base, op.base_reg, bits, high)) return std::nullopt;
                }
                if (z.mem.index != ZYDIS_REGISTER_NONE) {
                    Register index = kRax;
                    if (!zydis_register(z.mem.index, index, bits, high)) return std::nullopt;
                    op.index = index;
                }
                op.scale = z.mem.scale;
                op.displacement = z.mem.disp.has_displacement ? z.mem.disp.value : 0;
                break;
            }
            case ZYDIS_OPERAND_TYPE_IMMEDIATE:
                op.kind = Operand::kImmediate;
                if (z.imm.is_relative) {
                    ZyanU64 target = 0;
                    // Turns the encoded distance into a target counted from the same offset
                    // capstone was given. A five-byte call at 0x20 with distance 0x10 gives 0x20 +
                    // 5 + 0x10 = 0x35 in both readings.
                    if (!ZYAN_SUCCESS(ZydisCalcAbsoluteAddress(&insn, &z, at, &target))) return std::nullopt;
                    op.value = static_cast<std::int64_t>(target);
                } else {
                    // Either way the 64 bits are kept as they are; normalize then cuts both
                    // readings to the operand width, so a difference in sign extension does not
                    // matter there.
                    op.value = z.imm.is_signed ? z.imm.value.s : static_cast<std::int64_t>(z.imm.value.u);
                }
                break;
            default: return std::nullopt;
        }
        r.operands.push_back(op);
    }
    // Zydis gives the immediate's size in bits. Without an immediate, offset and size are both
    // zero.
    r.immediate_offset = insn.raw.imm[0].size > 0 ? insn.raw.imm[0].offset : 0;
    r.immediate_size = insn.raw.imm[0].size / 8;
    normalize(r);
    return r;
}

Decoder::~Decoder() {
    // Only capstone holds something to close; the Zydis decoder is plain data inside the handle,
    // which the unique_ptr frees after this body.
    if (handle_->cs != 0) cs_close(&handle_->cs);
}

std::optional<Instruction> Decoder::decode(std::span<const std::uint8_t> code, std::uint64_t at, std::string& error,
                                           Rule* broken) const {
    // Set up front so that every early return below reports this rule; only the disagreement at
    // the end replaces it. It is also written on success, so a caller must go by the returned
    // value, not by this one.
    if (broken != nullptr) *broken = Rule::accepted_code;
    // Made once, on the first call, from the names alone. The example bytes play no part in
    // accepting an instruction.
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
    // Asks for a single instruction and passes the offset as its address, so addresses and branch
    // targets are offsets into code. The bound comes first, as code.size() - at would wrap for an
    // offset past the end.
    if (at >= code.size() || cs_disasm(cs, code.data() + at, code.size() - at, at, 1, &decoded) != 1) {
        error = "undecodable bytes at +" + hex(at);
        return std::nullopt;
    }
    // Frees capstone's instruction on each of the returns below. It is created only after a
    // successful decoding, so there is always one instruction to free.
    const std::unique_ptr<cs_insn, void (*)(cs_insn*)> owned(decoded, [](cs_insn* i) { cs_free(i, 1); });
    Instruction insn;
    insn.address = decoded->address;
    insn.size = decoded->size;
    insn.text = std::string(decoded->mnemonic) + (decoded->op_str[0] != '\0' ? " " : "") + decoded->op_str;
    insn.form = form_of(cs, *decoded);
    // The form is checked first; operation_of then fills in the operation and condition. An
    // accepted name whose id has no operation is refused with the same message.
    if (accepted.count(insn.form) == 0 || !operation_of(decoded->id, insn)) {
        error = "unmodelled instruction at +" + hex(insn.address) + " (" + insn.text + "): form \"" + insn.form + "\"";
        return std::nullopt;
    }
    const cs_x86& x = decoded->detail->x86;
    // Has to follow the form check, because operand_of uses register lookups without testing them
    // for null.
    for (unsigned i = 0; i < x.op_count; ++i) insn.operands.push_back(operand_of(x.operands[i]));
    insn.immediate_offset = x.encoding.imm_offset;
    insn.immediate_size = x.encoding.imm_size;
    const Reading first = first_reading(*decoded, insn);
    const std::optional<Reading> second = second_reading(code, at);
    // No second reading counts as a disagreement. Otherwise length, mnemonic, prefixes, operands
    // and the place of the immediate are set side by side, after normalize has evened out
    // differences of wording.
    if (!second || *second != first) {
        if (broken != nullptr) *broken = Rule::decoders_agree;
        error = "the decoders disagree at +" + hex(insn.address) + " (" + insn.text + "): capstone reads " +
                describe(first) + "; Zydis reads " + (second ? describe(*second) : "no instruction");
        return std::nullopt;
    }
    return insn;
}

const std::vector<AcceptedForm>& accepted_forms() {
    // Built on the first call and kept for the life of the program, so the returned reference
    // stays valid.
    static const std::vector<AcceptedForm> forms = build_forms();
    return forms;
}

std::optional<RegisterPart> register_part_of(unsigned capstone_register) {
    const RegisterName* r = register_part(capstone_register);
    if (r == nullptr) return std::nullopt;
    return RegisterPart{r->reg, r->bits, r->high_byte};
}

std::optional<Condition> condition_of(unsigned capstone_instruction) {
    // Three ids lead to each condition, one each for cmov, set and jcc. Every other instruction
    // keeps an empty entry, which reads as having no condition.
    static const std::array<std::optional<Condition>, X86_INS_ENDING> by_id = [] {
        std::array<std::optional<Condition>, X86_INS_ENDING> table{};
        for (const ConditionName& c : kConditions) table[c.cmov] = table[c.set] = table[c.jcc] = c.condition;
        return table;
    }();
    return capstone_instruction < by_id.size() ? by_id[capstone_instruction] : std::nullopt;
}

bool endbr64_at(std::span<const std::uint8_t> bytes, std::uint64_t at) {
    static constexpr std::uint8_t kEndbr64[] = {0xf3, 0x0f, 0x1e, 0xfa};
    // The first test keeps the subtraction from wrapping. With 10 bytes, offset 6 leaves exactly
    // the four needed, while offset 7 leaves three and gives false without comparing.
    return at <= bytes.size() && bytes.size() - at >= sizeof kEndbr64 &&
           std::equal(std::begin(kEndbr64), std::end(kEndbr64), bytes.begin() + static_cast<std::ptrdiff_t>(at));
}

}  // namespace syscall_ret::verify::x86
