/*
 * Decodes x86-64 instructions one at a time with capstone and carries out their effect on
 * registers and flags held as z3 expressions, so the same code serves unknown and concrete values.
 * The list of accepted forms is the gate: decoding refuses an instruction whose spelling is not in
 * it, and the stepping code relies on that when it reads operands unchecked. A step changes the
 * state in place, sends loads and stores through the caller's Memory, and returns control
 * transfers as a Flow for the caller to follow. The concrete entry point at the end feeds
 * constants through the same path, over a window of bytes, and folds the results back to numbers.
 */
#include "tests/support/x86_machine.h"

#include <cctype>
#include <csignal>
#include <map>
#include <memory>
#include <set>

#include "tests/support/hex.h"

namespace x86 {

// The order is that of the hardware register numbers (rcx is 1, rbx 3, rsp 4), not the
// alphabetical one.
const char* const kGprNames[kGprs] = {"rax", "rcx", "rdx", "rbx", "rsp", "rbp", "rsi", "rdi",
                                      "r8",  "r9",  "r10", "r11", "r12", "r13", "r14", "r15"};

namespace {

// Every name capstone gives a part of a general-purpose register.
struct RegisterName {
    unsigned id;
    Gpr gpr;
    unsigned bits;
    bool high_byte;  // ah, ch, dh, bh
};
const RegisterName kRegisterNames[] = {
    {X86_REG_RAX, RAX, 64, false},  {X86_REG_EAX, RAX, 32, false},  {X86_REG_AL, RAX, 8, false},
    {X86_REG_AH, RAX, 8, true},     {X86_REG_RCX, RCX, 64, false},  {X86_REG_ECX, RCX, 32, false},
    {X86_REG_CL, RCX, 8, false},    {X86_REG_CH, RCX, 8, true},     {X86_REG_RDX, RDX, 64, false},
    {X86_REG_EDX, RDX, 32, false},  {X86_REG_DL, RDX, 8, false},    {X86_REG_DH, RDX, 8, true},
    {X86_REG_RBX, RBX, 64, false},  {X86_REG_EBX, RBX, 32, false},  {X86_REG_BL, RBX, 8, false},
    {X86_REG_BH, RBX, 8, true},     {X86_REG_RSP, RSP, 64, false},  {X86_REG_ESP, RSP, 32, false},
    {X86_REG_SPL, RSP, 8, false},   {X86_REG_RBP, RBP, 64, false},  {X86_REG_EBP, RBP, 32, false},
    {X86_REG_BPL, RBP, 8, false},   {X86_REG_RSI, RSI, 64, false},  {X86_REG_ESI, RSI, 32, false},
    {X86_REG_SIL, RSI, 8, false},   {X86_REG_RDI, RDI, 64, false},  {X86_REG_EDI, RDI, 32, false},
    {X86_REG_DIL, RDI, 8, false},   {X86_REG_R8, R8, 64, false},    {X86_REG_R8D, R8, 32, false},
    {X86_REG_R8B, R8, 8, false},    {X86_REG_R9, R9, 64, false},    {X86_REG_R9D, R9, 32, false},
    {X86_REG_R9B, R9, 8, false},    {X86_REG_R10, R10, 64, false},  {X86_REG_R10D, R10, 32, false},
    {X86_REG_R10B, R10, 8, false},  {X86_REG_R11, R11, 64, false},  {X86_REG_R11D, R11, 32, false},
    {X86_REG_R11B, R11, 8, false},  {X86_REG_R12, R12, 64, false},  {X86_REG_R12D, R12, 32, false},
    {X86_REG_R12B, R12, 8, false},  {X86_REG_R13, R13, 64, false},  {X86_REG_R13D, R13, 32, false},
    {X86_REG_R13B, R13, 8, false},  {X86_REG_R14, R14, 64, false},  {X86_REG_R14D, R14, 32, false},
    {X86_REG_R14B, R14, 8, false},  {X86_REG_R15, R15, 64, false},  {X86_REG_R15D, R15, 32, false},
    {X86_REG_R15B, R15, 8, false},  {X86_REG_AX, RAX, 16, false},   {X86_REG_CX, RCX, 16, false},
    {X86_REG_DX, RDX, 16, false},   {X86_REG_BX, RBX, 16, false},   {X86_REG_SP, RSP, 16, false},
    {X86_REG_BP, RBP, 16, false},   {X86_REG_SI, RSI, 16, false},   {X86_REG_DI, RDI, 16, false},
    {X86_REG_R8W, R8, 16, false},   {X86_REG_R9W, R9, 16, false},   {X86_REG_R10W, R10, 16, false},
    {X86_REG_R11W, R11, 16, false}, {X86_REG_R12W, R12, 16, false}, {X86_REG_R13W, R13, 16, false},
    {X86_REG_R14W, R14, 16, false}, {X86_REG_R15W, R15, 16, false},
};

// Null for a register outside the table, such as a vector register. form_of turns that into a "?"
// spelling, which no accepted form has, so the code that runs after decoding uses the result
// without a null check.
const RegisterName* register_name(unsigned id) {
    for (const RegisterName& r : kRegisterNames) {
        if (r.id == id) return &r;
    }
    return nullptr;
}

// The conditions of jumps, moves and sets, by their mnemonic's suffix and
// encoding (the low nibble of the opcode). Parity is not kept, so p and np
// are not accepted.
struct Condition {
    const char* suffix;
    std::uint8_t code;
};
// The codes are added to a base opcode when the examples are built: e is 4, which gives 0x74 for
// je rel8, 0x0F 0x84 for je rel32 and 0x0F 0x94 for sete.
const Condition kConditions[] = {{"o", 0x0},  {"no", 0x1}, {"b", 0x2},  {"ae", 0x3}, {"e", 0x4},
                                 {"ne", 0x5}, {"be", 0x6}, {"a", 0x7},  {"s", 0x8},  {"ns", 0x9},
                                 {"l", 0xC},  {"ge", 0xD}, {"le", 0xE}, {"g", 0xF}};

// Two-operand arithmetic and logic: mnemonic, the base opcode of its r/m
// forms and its digit in the immediate forms (0x81, 0x83).
struct Alu {
    const char* name;
    std::uint8_t base;
    std::uint8_t digit;
};
// The base is eight times the digit, as 0x28 is 5 * 8 for sub. Digits 2 and 3, adc and sbb, are
// absent, so the decoder refuses them.
const Alu kAlu[] = {{"add", 0x00, 0}, {"or", 0x08, 1},  {"and", 0x20, 4},
                    {"sub", 0x28, 5}, {"xor", 0x30, 6}, {"cmp", 0x38, 7}};
struct Shift {
    const char* name;
    std::uint8_t digit;
};
// The digit goes in the reg field of the ModRM byte after opcode 0xC1 or 0xD1.
const Shift kShifts[] = {{"shl", 4}, {"shr", 5}, {"sar", 7}};

using Bytes = std::vector<std::uint8_t>;

Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Operands of the examples: the register forms use rcx (and rax), the memory
// forms [rsp + 8].
const Bytes kAtRspPlus8 = {0x24, 0x08};  // SIB and disp8 after a ModRM of mod 01, r/m 100
// Packs mod into bits 7 and 6, reg into 5 to 3 and rm into 2 to 0: modrm(3, 5, 1) is 0xE9, the
// byte after 0x83 in sub ecx, imm8.
std::uint8_t modrm(unsigned mod, unsigned reg, unsigned rm) {
    return static_cast<std::uint8_t>(mod << 6 | reg << 3 | rm);
}

// Lists what the model accepts, each form with bytes that decode to it. A name must match the
// spelling of form_of character for character. A form added here also needs its case in
// Machine::step, which lets a mnemonic it does not know pass as one that changes nothing.
std::vector<AcceptedForm> build_forms() {
    std::vector<AcceptedForm> forms;
    const auto add = [&forms](const std::string& name, const Bytes& example) { forms.push_back({name, example}); };
    const Bytes imm32 = {0x00, 0xF0, 0xFF, 0xFF};  // -4096
    for (const unsigned bits : {32U, 64U}) {
        const std::string r = "r" + std::to_string(bits), m = "m" + std::to_string(bits);
        // 0x48 is the REX.W prefix, which widens the operands to 64 bits; without it these opcodes
        // work on 32.
        const Bytes w = bits == 64 ? Bytes{0x48} : Bytes{};
        for (const Alu& a : kAlu) {
            const std::string n = a.name;
            // Base plus 1 is the form with the r/m operand as destination, base plus 3 the one
            // with the register as destination: 0x29 and 0x2B for sub. Between two registers both
            // encodings get the same spelling, so one example stands for the two.
            const auto opcode = [&a](unsigned plus) { return static_cast<std::uint8_t>(a.base + plus); };
            add(n + " " + r + ", " + r, w + Bytes{opcode(1), modrm(3, RCX, RAX)});
            add(n + " " + r + ", " + m, w + Bytes{opcode(3), modrm(1, RAX, 4)} + kAtRspPlus8);
            add(n + " " + m + ", " + r, w + Bytes{opcode(1), modrm(1, RAX, 4)} + kAtRspPlus8);
            // The CPU sign-extends the byte to the operand's width: 0x80 is -128, or 0xffffff80 in
            // 32 bits.
            add(n + " " + r + ", imm8", w + Bytes{0x83, modrm(3, a.digit, RCX), 0x80});
            add(n + " " + r + ", imm32", w + Bytes{0x81, modrm(3, a.digit, RCX)} + imm32);
            add(n + " " + m + ", imm8", w + Bytes{0x83, modrm(1, a.digit, 4)} + kAtRspPlus8 + Bytes{0x80});
            add(n + " " + m + ", imm32", w + Bytes{0x81, modrm(1, a.digit, 4)} + kAtRspPlus8 + imm32);
        }
        add("test " + r + ", " + r, w + Bytes{0x85, modrm(3, RCX, RAX)});
        add("test " + m + ", " + r, w + Bytes{0x85, modrm(1, RAX, 4)} + kAtRspPlus8);
        add("test " + r + ", imm32", w + Bytes{0xF7, modrm(3, 0, RCX)} + imm32);
        add("test " + m + ", imm32", w + Bytes{0xF7, modrm(1, 0, 4)} + kAtRspPlus8 + imm32);
        add("mov " + r + ", " + r, w + Bytes{0x89, modrm(3, RCX, RAX)});
        add("mov " + r + ", " + m, w + Bytes{0x8B, modrm(1, RAX, 4)} + kAtRspPlus8);
        add("mov " + m + ", " + r, w + Bytes{0x89, modrm(1, RAX, 4)} + kAtRspPlus8);
        add("mov " + r + ", imm32", w + Bytes{0xC7, modrm(3, 0, RCX), 0xFF, 0xFF, 0xFF, 0xFF});
        add("mov " + m + ", imm32", w + Bytes{0xC7, modrm(1, 0, 4)} + kAtRspPlus8 + imm32);
        // lea rax, [rax + rcx*8]
        add("lea " + r + ", " + m, w + Bytes{0x8D, modrm(0, RAX, 4), 0xC8});
        add("neg " + r, w + Bytes{0xF7, modrm(3, 3, RCX)});
        add("not " + r, w + Bytes{0xF7, modrm(3, 2, RCX)});
        add("inc " + r, w + Bytes{0xFF, modrm(3, 0, RCX)});
        add("dec " + r, w + Bytes{0xFF, modrm(3, 1, RCX)});
        for (const Shift& sh : kShifts) {
            add(std::string(sh.name) + " " + r + ", imm8", w + Bytes{0xC1, modrm(3, sh.digit, RCX), 0x03});
            add(std::string(sh.name) + " " + r + ", 1", w + Bytes{0xD1, modrm(3, sh.digit, RCX)});
        }
        // The source is a register in these forms; a cmov from memory is refused by the decoder.
        for (const Condition& c : kConditions) {
            add(std::string("cmov") + c.suffix + " " + r + ", " + r,
                w + Bytes{0x0F, static_cast<std::uint8_t>(0x40 + c.code), modrm(3, RAX, RCX)});
        }
    }
    // Narrow stores, of a register's low half or byte.
    add("66 mov m16, r16", {0x66, 0x89, modrm(1, RAX, 4), 0x24, 0x08});
    add("mov m8, r8", {0x88, modrm(1, RAX, 4), 0x24, 0x08});
    // The immediate is stored low byte first, so these bytes load 0x8123456789abcdef into rcx.
    add("movabs r64, imm64", {0x48, 0xB9, 0xEF, 0xCD, 0xAB, 0x89, 0x67, 0x45, 0x23, 0x81});
    for (const Condition& c : kConditions) {
        add(std::string("set") + c.suffix + " r8", {0x0F, static_cast<std::uint8_t>(0x90 + c.code), modrm(3, 0, RAX)});
        add(std::string("j") + c.suffix + " rel8", {static_cast<std::uint8_t>(0x70 + c.code), 0x10});
        add(std::string("j") + c.suffix + " rel32", {0x0F, static_cast<std::uint8_t>(0x80 + c.code), 0x10, 0, 0, 0});
    }
    // The register number is part of the opcode: 0x50 plus 3 pushes rbx, and 0x58 plus 3 below
    // pops it.
    add("push r64", {0x53});
    add("push imm8", {0x6A, 0x80});
    add("push imm32", Bytes{0x68} + imm32);
    add("pop r64", {0x5B});
    add("leave", {0xC9});
    add("call rel32", {0xE8, 0x10, 0, 0, 0});
    add("ret", {0xC3});
    add("jmp rel8", {0xEB, 0x10});
    add("jmp rel32", {0xE9, 0x10, 0, 0, 0});
    add("nop", {0x90});
    // The memory operand is encoded but never accessed, so Machine::step makes no load for it.
    add("nop m32", {0x0F, 0x1F, 0x00});
    add("66 nop m16", {0x66, 0x0F, 0x1F, 0x44, 0x00, 0x00});
    // The f3 is part of this opcode, yet form_of spells it as a prefix, so the name has to carry
    // it.
    add("f3 endbr64", {0xF3, 0x0F, 0x1E, 0xFA});
    return forms;
}

// Relies on capstone numbering its jump instructions in one run from JAE to JS; call lies outside
// that run and is tested by itself.
bool is_branch(unsigned id) {
    return id == X86_INS_CALL || id == X86_INS_JMP || (id >= X86_INS_JAE && id <= X86_INS_JS);
}

bool is_shift(unsigned id) { return id == X86_INS_SHL || id == X86_INS_SHR || id == X86_INS_SAR; }

std::string register_kind(unsigned reg) {
    const RegisterName* r = register_name(reg);
    return r != nullptr ? "r" + std::to_string(r->bits) : "?";
}

bool is_address_register(unsigned reg) {
    const RegisterName* r = register_name(reg);
    return r != nullptr && r->bits == 64;
}

// These are lock and the repeat prefixes, the six segment overrides, and the operand-size (0x66)
// and address-size (0x67) bytes.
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
        // The cut drops the "0x" that hex puts in front. For 66 89 44 24 08 the result is "66 mov
        // m16, r16", which is listed.
        if (is_legacy_prefix(b))
            form += hex(b).substr(2) + " ";
        else if (b < 0x40 || b > 0x4F)
            break;
    }
    // The bare name that belongs to the id, so that a prefix is spelled once, by the loop above.
    form += cs_insn_name(cs, insn.id);
    for (unsigned i = 0; i < x.op_count; ++i) {
        const cs_x86_op& op = x.operands[i];
        form += i == 0 ? " " : ", ";
        switch (op.type) {
            case X86_OP_REG: form += register_kind(op.reg); break;
            case X86_OP_MEM: {
                // A segment override, a 32-bit address size or a base or index that is not a
                // 64-bit register gives "m?", which is not listed. That is why address_of can add
                // full 64-bit registers with no segment base and no truncation.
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
                    // The mask is 63 for an 8-byte operand and 31 otherwise. On a 32-bit register
                    // a count of 32 masks to 0 and is refused, while 33 masks to 1 and is spelled
                    // as an ordinary immediate.
                    form += "0";  // a count that masks to zero leaves the flags alone: not modelled
                } else if (x.encoding.imm_size == 0) {
                    // The operand has no bytes of its own in the encoding, as with the 1 of a 0xD1
                    // shift, so its value is spelled out.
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

// The whole remainder after the prefix must be a listed suffix: "cmovbe" gives be and not b, and
// "jmp" gives null because "mp" is no condition.
const Condition* condition_named(const std::string& mnemonic, const std::string& prefix) {
    if (mnemonic.rfind(prefix, 0) != 0) return nullptr;
    const std::string suffix = mnemonic.substr(prefix.size());
    for (const Condition& c : kConditions) {
        if (suffix == c.suffix) return &c;
    }
    return nullptr;
}

}  // namespace

Decoder::Decoder() {
    // A constructor has no way to report the failure, so the handle is left at zero; decode turns
    // that into an error and the destructor skips the close.
    if (cs_open(CS_ARCH_X86, CS_MODE_64, &cs_) != CS_ERR_OK) cs_ = 0;
    // Operand details are off by default in capstone, and both form_of and Machine::step read
    // them.
    if (cs_ != 0) cs_option(cs_, CS_OPT_DETAIL, CS_OPT_ON);
}

Decoder::~Decoder() {
    if (cs_ != 0) cs_close(&cs_);
}

// Decodes the single instruction at offset `at`. On failure it returns nothing and says why in
// `error`; on success it leaves `error` as it was.
std::optional<Instruction> Decoder::decode(const std::vector<std::uint8_t>& code, std::uint64_t at,
                                           std::string& error) const {
    // Built once, on the first call, and then shared by every decoder.
    static const std::set<std::string> accepted = [] {
        std::set<std::string> names;
        for (const AcceptedForm& f : accepted_forms()) names.insert(f.name);
        return names;
    }();
    if (cs_ == 0) {
        error = "capstone cannot be opened for x86-64";
        return std::nullopt;
    }
    cs_insn* decoded = nullptr;
    // The offset is tested first, so the pointer and length handed to capstone stay within the
    // code. It is also passed as the address, which makes branch targets come back as offsets: eb
    // 10 at +4 jumps to 4 + 2 + 0x10, that is +0x16.
    if (at >= code.size() || cs_disasm(cs_, code.data() + at, code.size() - at, at, 1, &decoded) != 1) {
        error = "undecodable bytes at +" + hex(at);
        return std::nullopt;
    }
    // Frees capstone's allocation on each return below, including the one that refuses the form.
    const std::unique_ptr<cs_insn, void (*)(cs_insn*)> owned(decoded, [](cs_insn* i) { cs_free(i, 1); });
    Instruction insn;
    insn.address = decoded->address;
    insn.size = decoded->size;
    insn.id = decoded->id;
    insn.text = std::string(decoded->mnemonic) + (decoded->op_str[0] != '\0' ? " " : "") + decoded->op_str;
    insn.form = form_of(cs_, *decoded);
    // Copied by value, as the decoded instruction is freed when this function returns.
    insn.detail = decoded->detail->x86;
    if (accepted.count(insn.form) == 0) {
        error = "unmodelled instruction at +" + hex(insn.address) + " (" + insn.text + "): form \"" + insn.form + "\"";
        return std::nullopt;
    }
    return insn;
}

// z3 takes two constants of the same name and sort for the same unknown, so the counter goes into
// the name to keep separate unknowns from being tied together.
z3::expr Machine::fresh(const std::string& what, unsigned bits) {
    return ctx_.bv_const((what + "_" + std::to_string(++fresh_)).c_str(), bits);
}

z3::expr Machine::fresh_flag(const std::string& what) {
    return ctx_.bool_const((what + "_" + std::to_string(++fresh_)).c_str());
}

namespace {

z3::expr sign(const z3::expr& v) {
    const unsigned n = v.get_sort().bv_size();
    return v.extract(n - 1, n - 1) == v.ctx().bv_val(1, 1);
}

z3::expr bit(const z3::expr& v, unsigned i) { return v.extract(i, i) == v.ctx().bv_val(1, 1); }

// Zero and sign follow from the result at its own width, so callers must pass it before it is
// extended to a full register.
void set_result_flags(State& s, const z3::expr& r) {
    s.zf = (r == r.ctx().bv_val(0, r.get_sort().bv_size())).simplify();
    s.sf = sign(r).simplify();
}

// An unsigned sum wrapped if it is below an operand: in 32 bits 0xffffffff + 1 is 0, which sets
// the carry. Signed overflow needs operands of one sign and a result of the other, as in
// 0x7fffffff + 1 = 0x80000000.
void set_add_flags(State& s, const z3::expr& a, const z3::expr& b, const z3::expr& r) {
    set_result_flags(s, r);
    s.cf = z3::ult(r, a).simplify();
    s.of = sign(~(a ^ b) & (a ^ r)).simplify();
}

// The carry is the borrow, set when a is below b unsigned. Signed overflow needs operands of
// different signs and a result whose sign differs from a's: 0x80000000 - 1 = 0x7fffffff.
void set_subtract_flags(State& s, const z3::expr& a, const z3::expr& b, const z3::expr& r) {
    set_result_flags(s, r);
    s.cf = z3::ult(a, b).simplify();
    s.of = sign((a ^ b) & (a ^ r)).simplify();
}

void set_logic_flags(State& s, const z3::expr& r) {
    set_result_flags(s, r);
    s.cf = r.ctx().bool_val(false);
    s.of = r.ctx().bool_val(false);
}

// The last line answers for g and would do so for an unknown suffix too, so callers pass a suffix
// taken from kConditions.
z3::expr holds(const State& s, const std::string& suffix) {
    if (suffix == "o") return s.of;
    if (suffix == "no") return !s.of;
    if (suffix == "b") return s.cf;
    if (suffix == "ae") return !s.cf;
    if (suffix == "e") return s.zf;
    if (suffix == "ne") return !s.zf;
    if (suffix == "be") return s.cf || s.zf;
    if (suffix == "a") return !s.cf && !s.zf;
    if (suffix == "s") return s.sf;
    if (suffix == "ns") return !s.sf;
    // Comparing with the overflow flag keeps the order right when the subtraction overflows:
    // 0x80000000 against 1 leaves 0x7fffffff, with sign clear and overflow set, and still counts
    // as less.
    if (suffix == "l") return s.sf != s.of;
    if (suffix == "ge") return s.sf == s.of;
    if (suffix == "le") return s.zf || s.sf != s.of;
    return !s.zf && s.sf == s.of;  // g
}

// Capstone gives the size of a memory operand in bytes.
unsigned operand_bits(const cs_x86_op& op) {
    if (op.type == X86_OP_REG) return register_name(op.reg)->bits;
    return static_cast<unsigned>(op.size) * 8;
}

z3::expr read_register(const State& s, unsigned id) {
    const RegisterName* r = register_name(id);
    const z3::expr& full = s.regs[r->gpr];
    if (r->high_byte) return full.extract(15, 8);
    return r->bits == 64 ? full : full.extract(r->bits - 1, 0);
}

// Narrow writes keep the rest of the register, while 32-bit ones do not. With rax at
// 0x1122334455667788, writing 0xff to ah gives 0x112233445566ff88, and writing 0xff to eax gives
// 0xff.
void write_register(State& s, unsigned id, const z3::expr& value) {
    const RegisterName* r = register_name(id);
    const z3::expr old = s.regs[r->gpr];
    z3::expr v = value;
    if (r->high_byte)
        v = z3::concat(old.extract(63, 16), z3::concat(value, old.extract(7, 0)));
    else if (r->bits == 32)
        v = z3::zext(value, 32);  // a 32-bit write clears the upper half
    else if (r->bits == 16)
        v = z3::concat(old.extract(63, 16), value);
    else if (r->bits == 8)
        v = z3::concat(old.extract(63, 8), value);
    s.regs[r->gpr] = v.simplify();
}

}  // namespace

// The sum wraps at 64 bits, which is what lets a negative displacement be added as an unsigned
// number: -8 becomes 0xfffffffffffffff8.
z3::expr Machine::address_of(const State& s, const Instruction& insn, const x86_op_mem& mem) {
    z3::expr a = ctx_.bv_val(static_cast<std::uint64_t>(mem.disp), 64);
    if (mem.base == X86_REG_RIP) {
        // A rip-relative operand counts from the end of its own instruction, not from its start.
        a = a + code_base_ + ctx_.bv_val(insn.next(), 64);
    } else if (mem.base != X86_REG_INVALID) {
        a = a + read_register(s, mem.base);
    }
    if (mem.index != X86_REG_INVALID) a = a + read_register(s, mem.index) * ctx_.bv_val(mem.scale, 64);
    return a.simplify();
}

// `bits` matters for immediates alone, which are cut to the width of the other operand: -4096
// reads as 0xfffff000 in 32 bits. Registers and memory operands have a width of their own.
z3::expr Machine::read(State& s, const Instruction& insn, const cs_x86_op& op, unsigned bits, Memory& memory) {
    switch (op.type) {
        case X86_OP_REG: return read_register(s, op.reg);
        case X86_OP_IMM: return ctx_.bv_val(static_cast<std::uint64_t>(op.imm), 64).extract(bits - 1, 0).simplify();
        default: return memory.load(address_of(s, insn, op.mem), op.size, Access::data);
    }
}

// The store has no size argument; the width of `value` says how many bytes are written.
void Machine::write(State& s, const Instruction& insn, const cs_x86_op& op, const z3::expr& value, Memory& memory) {
    if (op.type == X86_OP_REG)
        write_register(s, op.reg, value);
    else
        memory.store(address_of(s, insn, op.mem), value, Access::data);
}

// The stack pointer moves down first and the value goes to the new top. `why` lets the Memory tell
// an ordinary push from the return address of a call.
void Machine::push(State& s, const z3::expr& value, Access why, Memory& memory) {
    s.regs[RSP] = (s.regs[RSP] - ctx_.bv_val(8, 64)).simplify();
    memory.store(s.regs[RSP], value, why);
}

z3::expr Machine::pop(State& s, Access why, Memory& memory) {
    const z3::expr value = memory.load(s.regs[RSP], 8, why);
    s.regs[RSP] = (s.regs[RSP] + ctx_.bv_val(8, 64)).simplify();
    return value;
}

// Carries out one decoded instruction on `s`. A jump is not followed here: its target and
// condition are returned in the Flow, which otherwise stays as constructed. Operand 0 is the
// destination where there is one.
Flow Machine::step(State& s, const Instruction& insn, Memory& memory) {
    const cs_x86& x = insn.detail;
    const cs_x86_op* o = x.operands;
    std::string mnemonic = insn.form;
    // A leading pair of hex digits and a space is a prefix in the form's spelling: "66 mov m16,
    // r16" becomes "mov m16, r16", and the cut at the first space then leaves "mov".
    while (mnemonic.size() > 3 && mnemonic[2] == ' ' && std::isxdigit(static_cast<unsigned char>(mnemonic[0])) &&
           std::isxdigit(static_cast<unsigned char>(mnemonic[1]))) {
        mnemonic = mnemonic.substr(3);  // a legacy prefix
    }
    mnemonic = mnemonic.substr(0, mnemonic.find(' '));
    Flow flow;

    for (const Alu& a : kAlu) {
        if (mnemonic != a.name) continue;
        const unsigned bits = operand_bits(o[0]);
        // Both operands are read before the flags or the destination change, so an instruction
        // such as sub rax, rax sees the old value twice.
        const z3::expr lhs = read(s, insn, o[0], bits, memory);
        const z3::expr rhs = read(s, insn, o[1], bits, memory);
        const std::string n = a.name;
        const z3::expr r = (n == "add"   ? lhs + rhs
                            : n == "or"  ? lhs | rhs
                            : n == "and" ? lhs & rhs
                            : n == "xor" ? lhs ^ rhs
                                         : lhs - rhs)
                               .simplify();
        if (n == "add")
            set_add_flags(s, lhs, rhs, r);
        else if (n == "sub" || n == "cmp")
            set_subtract_flags(s, lhs, rhs, r);
        else
            set_logic_flags(s, r);
        // cmp is a subtraction that keeps the flags and drops the result.
        if (n != "cmp") write(s, insn, o[0], r, memory);
        return flow;
    }
    for (const Shift& sh : kShifts) {
        if (mnemonic != sh.name) continue;
        const unsigned bits = operand_bits(o[0]);
        const z3::expr v = read(s, insn, o[0], bits, memory);
        // A nonzero count, the form says: the flags follow the result.
        const unsigned n = static_cast<unsigned>(o[1].imm) & (bits == 64 ? 63 : 31);
        const std::string k = sh.name;
        const z3::expr count = ctx_.bv_val(n, bits);
        const z3::expr r = (k == "shl"   ? z3::shl(v, count)
                            : k == "shr" ? z3::lshr(v, count)
                                         : z3::ashr(v, count))
                               .simplify();
        set_result_flags(s, r);
        // In 32 bits, a left shift by 3 pushes out bits 31, 30 and 29, so the carry is bit 29; a
        // right shift by 3 ends with bit 2.
        s.cf = bit(v, k == "shl" ? bits - n : n - 1).simplify();  // the last bit shifted out
        if (n == 1) {
            // Overflow is defined for a count of 1: shl sets it when the sign changed, shr copies
            // the old top bit, and sar clears it.
            s.of = (k == "shl" ? sign(r) != s.cf : k == "shr" ? sign(v) : ctx_.bool_val(false)).simplify();
        } else {
            // For larger counts the architecture leaves overflow undefined. A fresh unknown keeps
            // later conditions from relying on a particular value, and the Flow tells the caller
            // which flag that is.
            s.of = fresh_flag("of");
            flow.undefined_flags |= kOverflow;
        }
        write(s, insn, o[0], r, memory);
        return flow;
    }
    if (const Condition* c = condition_named(mnemonic, "cmov")) {
        const unsigned bits = operand_bits(o[0]);
        // The destination is written back even when the condition fails, because a 32-bit cmov
        // clears the upper half of the register either way.
        const z3::expr moved =
            z3::ite(holds(s, c->suffix), read(s, insn, o[1], bits, memory), read(s, insn, o[0], bits, memory));
        write(s, insn, o[0], moved.simplify(), memory);
        return flow;
    }
    if (const Condition* c = condition_named(mnemonic, "set")) {
        write(s, insn, o[0], z3::ite(holds(s, c->suffix), ctx_.bv_val(1, 8), ctx_.bv_val(0, 8)).simplify(), memory);
        return flow;
    }
    if (mnemonic != "jmp") {
        if (const Condition* c = condition_named(mnemonic, "j")) {
            // The state is left alone, so it holds for both outcomes; the caller decides which of
            // them to follow.
            flow.kind = Flow::branch;
            flow.target = static_cast<std::uint64_t>(o[0].imm);
            flow.condition = holds(s, c->suffix).simplify();
            return flow;
        }
    }
    if (mnemonic == "test") {
        const unsigned bits = operand_bits(o[0]);
        set_logic_flags(s, (read(s, insn, o[0], bits, memory) & read(s, insn, o[1], bits, memory)).simplify());
    } else if (mnemonic == "mov" || mnemonic == "movabs") {
        // The source is read at the destination's width. A 64-bit mov of the imm32 ff ff ff ff
        // therefore stores all ones, since the immediate was sign-extended. No flag changes.
        write(s, insn, o[0], read(s, insn, o[1], operand_bits(o[0]), memory), memory);
    } else if (mnemonic == "lea") {
        const unsigned bits = operand_bits(o[0]);
        // Only the address is computed: there is no load and no flag changes. The 32-bit form
        // keeps the low half of the sum.
        const z3::expr a = address_of(s, insn, o[1].mem);
        write(s, insn, o[0], bits == 64 ? a : a.extract(bits - 1, 0).simplify(), memory);
    } else if (mnemonic == "neg") {
        const unsigned bits = operand_bits(o[0]);
        const z3::expr v = read(s, insn, o[0], bits, memory);
        const z3::expr zero = ctx_.bv_val(0, bits);
        const z3::expr r = (zero - v).simplify();
        // Treating neg as 0 - v gives its flags: carry is set unless v is 0, and overflow only for
        // the most negative value, which negates to itself.
        set_subtract_flags(s, zero, v, r);
        write(s, insn, o[0], r, memory);
    } else if (mnemonic == "not") {
        // Unlike the other logic operations, not leaves the flags as they were.
        write(s, insn, o[0], (~read(s, insn, o[0], operand_bits(o[0]), memory)).simplify(), memory);
    } else if (mnemonic == "inc" || mnemonic == "dec") {
        const unsigned bits = operand_bits(o[0]);
        const z3::expr v = read(s, insn, o[0], bits, memory);
        const z3::expr one = ctx_.bv_val(1, bits);
        const z3::expr r = (mnemonic == "inc" ? v + one : v - one).simplify();
        const z3::expr cf = s.cf;  // inc and dec keep the carry
        if (mnemonic == "inc")
            set_add_flags(s, v, one, r);
        else
            set_subtract_flags(s, v, one, r);
        s.cf = cf;
        write(s, insn, o[0], r, memory);
    } else if (mnemonic == "push") {
        // The operand is read before the stack pointer moves, so push rsp stores the old value, as
        // the CPU does.
        push(s, read(s, insn, o[0], 64, memory), Access::stack, memory);
    } else if (mnemonic == "pop") {
        // The pop adjusts rsp before the destination is written, so for pop rsp the loaded value
        // is the one that stays.
        write(s, insn, o[0], pop(s, Access::stack, memory), memory);
    } else if (mnemonic == "leave") {
        // The frame pointer has to reach rsp before the pop, which then loads the saved rbp from
        // there and leaves rsp 8 above the old rbp.
        s.regs[RSP] = s.regs[RBP];
        s.regs[RBP] = pop(s, Access::stack, memory);
    } else if (mnemonic == "call") {
        // The return address is on the stack when step returns, and rsp is 8 lower; the effect of
        // the callee is left to the caller of step.
        push(s, (code_base_ + ctx_.bv_val(insn.next(), 64)).simplify(), Access::call, memory);
        flow.kind = Flow::call;
        flow.target = static_cast<std::uint64_t>(o[0].imm);
    } else if (mnemonic == "ret") {
        flow.kind = Flow::ret;
        // The popped value is handed back unchecked, as an expression; whether it is the right
        // return address is for the caller to decide.
        flow.return_address = pop(s, Access::ret, memory);
    } else if (mnemonic == "jmp") {
        flow.kind = Flow::jump;
        flow.target = static_cast<std::uint64_t>(o[0].imm);
    }
    // nop and endbr64 change nothing the model keeps.
    return flow;
}

}  // namespace x86

// Built on first use and kept for the whole run, so references to the list stay valid.
const std::vector<AcceptedForm>& accepted_forms() {
    static const std::vector<AcceptedForm> forms = x86::build_forms();
    return forms;
}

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
    // The shift leaves the top 17 bits: 0x00007fffffffffff gives 0 and 0xffff800000000000 gives
    // 0x1ffff, while 0x0000800000000000 gives 1 and is rejected.
    const std::uint64_t top = rip >> 47;
    return top == 0 || top == 0x1FFFF;
}

// The memory window of one concrete step; an access outside it faults.
class WindowMemory : public x86::Memory {
public:
    // Stores go to a copy of the bytes, so the caller's window keeps its contents if the step
    // faults. The window itself is held by reference and must outlive this object.
    WindowMemory(z3::context& ctx, const X86Memory& window) : ctx_(ctx), window_(window), bytes_(window.bytes) {}

    z3::expr load(const z3::expr& address, unsigned bytes, x86::Access) override {
        std::uint64_t at = 0;
        if (!inside(address, bytes, at)) return ctx_.bv_val(0, bytes * 8);
        // Memory is little-endian, so each later byte goes above those already joined: 34 12 loads
        // as 0x1234.
        z3::expr value = ctx_.bv_val(bytes_[at], 8);
        for (unsigned i = 1; i < bytes; ++i) value = z3::concat(ctx_.bv_val(bytes_[at + i], 8), value);
        return value.simplify();
    }

    void store(const z3::expr& address, const z3::expr& value, x86::Access) override {
        const unsigned bytes = value.get_sort().bv_size() / 8;
        std::uint64_t at = 0;
        if (!inside(address, bytes, at)) return;
        const std::uint64_t v = value_of(value);
        for (unsigned i = 0; i < bytes; ++i) bytes_[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
    }

    // Once set it stays set, so the caller can look at it after the step instead of after each
    // access.
    bool faulted = false;
    const std::vector<std::uint8_t>& bytes() const { return bytes_; }

private:
    bool inside(const z3::expr& address, unsigned bytes, std::uint64_t& at) {
        const std::uint64_t a = value_of(address);
        if (a < window_.base || a - window_.base + bytes > window_.bytes.size()) {
            faulted = true;
            return false;
        }
        at = a - window_.base;
        return true;
    }

    z3::context& ctx_;
    const X86Memory& window_;
    std::vector<std::uint8_t> bytes_;
};

}  // namespace

// Runs the instruction at the start of `code` on concrete values, with before.rip as its address.
// False means that it could not be decoded or is not modelled, with `error` set; a fault is a
// valid outcome, returned as true with SIGSEGV in `after`.
bool model_step(const std::vector<std::uint8_t>& code, const X86State& before, const X86Memory& memory, X86Step& after,
                std::string& error) {
    const x86::Decoder decoder;
    const std::optional<x86::Instruction> insn = decoder.decode(code, 0, error);
    if (!insn) return false;

    // One context for every step of the thread: making one costs more than the step.
    static thread_local z3::context ctx;
    // Offset 0 of `code` lies at before.rip, so rip-relative operands and pushed return addresses
    // come out as absolute addresses.
    x86::Machine machine(ctx, ctx.bv_val(before.rip, 64));
    std::vector<z3::expr> regs;
    for (const std::uint64_t v : before.gpr) regs.push_back(ctx.bv_val(v, 64));
    const auto flag = [&](unsigned bit) { return ctx.bool_val((before.flags & bit) != 0); };
    x86::State s{regs, flag(kCarry), flag(kZero), flag(kSign), flag(kOverflow)};
    WindowMemory window(ctx, memory);
    const x86::Flow flow = machine.step(s, *insn, window);

    after = X86Step{};
    // The fall-through address, which stays in force for a branch that is not taken.
    std::uint64_t rip = before.rip + insn->size;
    switch (flow.kind) {
        case x86::Flow::next: break;
        case x86::Flow::jump:
        // Targets are offsets from the start of `code`: eb 10 decodes to 0x12, so at rip 0x1000 it
        // goes to 0x1012.
        case x86::Flow::call: rip = before.rip + flow.target; break;
        case x86::Flow::branch:
            if (holds_after(*flow.condition)) rip = before.rip + flow.target;
            break;
        case x86::Flow::ret: rip = value_of(*flow.return_address); break;
    }
    // A faulting instruction leaves no trace, so registers and memory are returned as they were
    // before, dropping partial effects such as the lowered rsp of a push.
    if (window.faulted || !canonical(rip)) {
        after.state = before;
        after.memory = memory;
        after.signal = SIGSEGV;
        return true;
    }
    after.state.rip = rip;
    for (std::size_t r = 0; r < after.state.gpr.size(); ++r) after.state.gpr[r] = value_of(s.regs[r]);
    // The modelled flags are cleared first, because the helper below can set a bit but not clear
    // one; other flag bits carry over unchanged.
    after.state.flags = before.flags & ~kModelledFlags;
    const auto set = [&](unsigned bit, const z3::expr& f) {
        if (holds_after(f)) after.state.flags |= bit;
    };
    set(kCarry, s.cf);
    set(kZero, s.zf);
    set(kSign, s.sf);
    set(kOverflow, s.of);
    // An undefined flag has been stored as 0 above, so a comparison with a real CPU must leave
    // these bits out.
    after.undefined_flags = flow.undefined_flags;
    after.memory = {memory.base, window.bytes()};
    return true;
}
