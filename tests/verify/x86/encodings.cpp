// SPDX-License-Identifier: MIT
#include "tests/verify/x86/encodings.h"

#include <algorithm>
#include <cctype>
#include <iterator>
#include <sstream>
#include <tuple>

namespace syscall_ret::verify::x86 {

namespace {

using Bytes = std::vector<std::uint8_t>;

// The operand in a ModRM's r/m field: a register, or memory.
struct Rm {
    // Decides which of the other members encode() uses: `reg` when false, `address` and
    // `displacement_bytes` when true.
    bool memory = false;
    unsigned reg = 0;
    Address address;
    unsigned displacement_bytes = 0;  // as encoded: 0, 1 or 4
};

Rm reg_rm(unsigned reg) { return {false, reg, {}, 0}; }

// Least significant byte first, dropping what lies above the `bytes` low bytes. A negative value
// cast to 64 bits thus comes out as its two's complement: -8 in one byte is F8.
void append(Bytes& out, std::uint64_t value, unsigned bytes) {
    for (unsigned i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// Byte by byte, not vector::insert: GCC 14 at -O3 reports a copy of a short
// vector's bytes as out of bounds (-Warray-bounds), which it is not.
void append(Bytes& out, const Bytes& more) {
    for (const std::uint8_t byte : more) out.push_back(byte);
}

// One instruction: legacy prefixes, REX (when a field needs it or `rex` asks
// for it), opcode, ModRM with SIB and displacement, immediate.
struct Instr {
    Bytes prefixes;
    // REX.W, the 64-bit operand size.
    bool w = false;
    bool rex = false;  // a REX byte even when no bit of it is set (spl, bpl, sil, dil)
    Bytes opcode;
    // Either a register number, whose bit 3 goes to REX.R, or the digit that extends the opcode.
    unsigned reg_field = 0;
    // Unset when the instruction has no ModRM byte.
    std::optional<Rm> rm;
    std::uint64_t immediate = 0;
    unsigned immediate_bytes = 0;
    unsigned opcode_reg = 16;  // a register in the opcode's low bits (push, pop, mov imm), when below 16

    // ModRM, SIB and displacement are built aside first, because they settle the R, X and B bits
    // of a REX byte that has to come before the opcode. For opcode 89 with w set, reg_field 0 and
    // register 8 in r/m, b is 1 and mod is 3, which gives 49 89 C0.
    Encoding encode() const {
        unsigned r = (reg_field >> 3) & 1, x = 0, b = 0;
        Bytes modrm_on;
        if (rm) {
            unsigned mod = 3, low = rm->reg & 7;
            Bytes sib, disp;
            if (!rm->memory) {
                b = rm->reg >> 3;
            } else {
                // The processor reads the length of the displacement from mod, so mod has to agree
                // with the bytes appended below it.
                const Address& a = rm->address;
                // rip and no base take their 32-bit displacement with mod 00.
                mod = a.base != Address::kRegister  ? 0
                      : rm->displacement_bytes == 0 ? 0
                      : rm->displacement_bytes == 1 ? 1
                                                    : 2;
                append(disp, static_cast<std::uint64_t>(a.displacement), rm->displacement_bytes);
                if (a.base == Address::kRip) {
                    // With mod 00, r/m 101 means rip plus a 32-bit displacement.
                    low = 5;
                } else if (a.base == Address::kNone || a.index || (a.base_reg & 7) == 4) {
                    // r/m 100 announces a SIB byte. rsp and r12 need one even without an index,
                    // since their own low bits are 100, and so does an address with no base, since
                    // the short form of that is rip-relative.
                    low = 4;
                    // Index 4 with REX.X clear means no index. r12 has the same low bits, but its
                    // X bit makes it a real index.
                    const unsigned index = a.index ? static_cast<unsigned>(*a.index) : 4;
                    const unsigned base = a.base == Address::kNone ? 5U : static_cast<unsigned>(a.base_reg);
                    // The SIB byte holds the scale as a power of two: 1, 2, 4 and 8 become 0 to 3.
                    const unsigned scale = a.scale == 8 ? 3 : a.scale == 4 ? 2 : a.scale == 2 ? 1 : 0;
                    x = index >> 3;
                    b = base >> 3;
                    // For base rsp, index rbp and scale 4 this is 2 << 6 | 5 << 3 | 4, or AC.
                    sib.push_back(static_cast<std::uint8_t>(scale << 6 | (index & 7) << 3 | (base & 7)));
                } else {
                    low = a.base_reg & 7;
                    b = a.base_reg >> 3;
                }
            }
            modrm_on.push_back(static_cast<std::uint8_t>(mod << 6 | (reg_field & 7) << 3 | low));
            append(modrm_on, sib);
            append(modrm_on, disp);
        }
        Bytes op = opcode;
        if (opcode_reg < 16) {
            // The addition works because the opcodes used this way, 50, 58 and B8, have their low
            // three bits clear. r9 with B8 gives B9, and its bit 3 goes to REX.B.
            op.back() = static_cast<std::uint8_t>(op.back() + (opcode_reg & 7));
            b = opcode_reg >> 3;
        }
        Encoding e;
        e.bytes = prefixes;
        const unsigned bits = (w ? 8U : 0U) | r << 2 | x << 1 | b;
        // REX has to stand right before the opcode, after the legacy prefixes; a prefix placed
        // after it would make the processor ignore it.
        if (bits != 0 || rex) e.bytes.push_back(static_cast<std::uint8_t>(0x40 | bits));
        append(e.bytes, op);
        append(e.bytes, modrm_on);
        append(e.bytes, immediate, immediate_bytes);
        if (rm && rm->memory) e.memory = rm->address;
        return e;
    }
};

// Every addressing mode: each register as a base, with no, a negative 8-bit
// and a 32-bit displacement (rbp and r13 take an 8-bit 0 for none, rsp and
// r12 a SIB byte); each register but rsp as an index, at each scale; an
// index with no base; a displacement alone; rip-relative either way.
std::vector<Rm> memory_modes() {
    std::vector<Rm> modes;
    // The length is given apart from the value, as one address can be encoded in several lengths.
    // The caller has to pick one that holds the displacement, since append() would cut it short
    // without notice.
    const auto add = [&modes](Address a, unsigned displacement_bytes) {
        modes.push_back({true, 0, a, displacement_bytes});
    };
    const auto based = [](unsigned base, std::int64_t displacement) {
        Address a;
        a.base = Address::kRegister;
        a.base_reg = static_cast<Register>(base);
        a.displacement = displacement;
        return a;
    };
    // The test on the low three bits picks out rbp (5) and r13 (13): with mod 00 their r/m bits
    // would mean rip-relative and swallow the next four bytes as a displacement.
    for (unsigned base = 0; base < kRegisterCount; ++base) add(based(base, 0), (base & 7) == 5 ? 1 : 0);
    // The displacements run from -8 for rax to -23 for r15, so each base has its own. The cast
    // keeps the subtraction signed; in unsigned arithmetic -8 would turn into 4294967288.
    for (unsigned base = 0; base < kRegisterCount; ++base) add(based(base, -8 - static_cast<int>(base)), 1);
    add(based(kRcx, 0x7F), 1);
    add(based(kRdx, -0x80), 1);
    add(based(kRbx, -0x12345), 4);
    add(based(kRsp, 0x7FFFFFFF), 4);
    add(based(kR13, -0x80000000LL), 4);
    add(based(kR12, 0x100), 4);
    for (unsigned index = 0; index < kRegisterCount; ++index) {
        if (index == kRsp) continue;
        // An offset of 5 keeps the base different from the index and still brings in every base
        // but r9, the partner of the skipped rsp. The one-byte displacement lets rbp and r13 serve
        // as bases here. Index rbx (3) gets base r8 and scale 8.
        Address a = based((index + 5) % kRegisterCount, -3);
        a.index = static_cast<Register>(index);
        a.scale = 1U << (index % 4);
        add(a, 1);
    }
    for (const unsigned scale : {1U, 2U, 4U, 8U}) {
        // These have mod 00 and no displacement, with the two bases whose low bits are 100, and
        // r12 once as the index.
        Address a = based(scale == 8 ? kR12 : kRsp, 0);
        a.index = scale == 2 ? kR12 : kRbp;
        a.scale = scale;
        add(a, 0);
    }
    Address same = based(kRax, 0x40);  // the base as its own index
    same.index = kRax;
    same.scale = 2;
    add(same, 1);
    Address r13_base = based(kR13, 0);  // mod 00 with SIB base 101 means no base: r13 needs a displacement
    r13_base.index = kR9;
    r13_base.scale = 8;
    add(r13_base, 1);
    // The base stays kNone, so the displacement must take four bytes whatever its value. rcx * 4 +
    // 0x1000 has SIB byte 8D: scale 2, index 1, base 5.
    for (const auto& [index, scale, displacement] : {std::tuple{kRcx, 4U, 0x1000LL}, std::tuple{kR9, 8U, -0x100LL}}) {
        Address a;
        a.index = index;
        a.scale = scale;
        a.displacement = displacement;
        add(a, 4);
    }
    // With neither base nor index the SIB byte is 25, index 4 and base 5; without a SIB byte the
    // same displacement would be relative to rip.
    Address absolute;
    absolute.displacement = 0x1000;
    add(absolute, 4);
    for (const std::int64_t displacement : {-0x10000LL, 0x20000LL, -0x80000000LL, 0x7FFFFFF0LL}) {
        Address a;
        a.base = Address::kRip;
        a.displacement = displacement;
        add(a, 4);
    }
    return modes;
}

// The order matters in this table and the next: with_immediate() gives entry 3, the lowest
// negative value, to every register. The decoder test also looks for the two values at the sign
// edge, 7F and 80 here.
const std::uint64_t kImm8[] = {0x00, 0x01, 0x7F, 0x80, 0xFF};
const std::uint64_t kImm32[] = {0, 1, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF, 0xFFFFF000};
// The last two entries differ from their neighbours in one 32-bit half, so an immediate cut or
// sign-extended from 32 bits shows up.
const std::uint64_t kImm64[] = {0,          0x7FFFFFFFFFFFFFFF, 0x8000000000000000, 0xFFFFFFFFFFFFFFFF,
                                0xFFFFFFFF, 0xFFFFFFFF00000000};
// Pairs of registers: each register in each position, and each with itself.
const unsigned kPairSteps[] = {0, 1, 9};

// The parts of an accepted form's name.
struct Form {
    Bytes prefixes;
    std::string mnemonic;
    std::vector<std::string> operands;
    unsigned bits = 0;  // of the first register or memory operand
};

// Splits a name at white space and drops a trailing comma from each token. Tokens of two hex
// digits ahead of the mnemonic are prefix bytes, the next token is the mnemonic, and the rest are
// operands.
Form parse(const std::string& name) {
    Form f;
    std::istringstream in(name);
    std::string token;
    while (in >> token) {
        if (!token.empty() && token.back() == ',') token.pop_back();
        // Two-letter mnemonics such as "or" and "ja" do not pass for prefixes, since o and j are
        // not hex digits.
        if (f.mnemonic.empty() && token.size() == 2 && std::isxdigit(static_cast<unsigned char>(token[0])) &&
            std::isxdigit(static_cast<unsigned char>(token[1]))) {
            f.prefixes.push_back(static_cast<std::uint8_t>(std::stoul(token, nullptr, 16)));
        } else if (f.mnemonic.empty()) {
            f.mnemonic = token;
        } else {
            f.operands.push_back(token);
        }
    }
    for (const std::string& op : f.operands) {
        // The first register or memory operand sets the size, so "r64, imm8" gives 64. "rel8" also
        // starts with r and is left out because std::stoul would throw on "el8". Without such an
        // operand bits stays 0.
        if (f.bits == 0 && (op[0] == 'r' || op[0] == 'm') && op.rfind("rel", 0) != 0) {
            f.bits = static_cast<unsigned>(std::stoul(op.substr(1)));
        }
    }
    return f;
}

// Reduces the operands to the pattern that run() compares: "r64, imm8" becomes "r,imm8".
// Immediates and branch displacements keep their width because it selects the opcode, while
// register and memory widths are left to Form::bits. A literal "1" stays as it is.
std::string kinds(const Form& f) {
    std::string out;
    for (const std::string& op : f.operands) {
        out += out.empty() ? "" : ",";
        out += op.rfind("imm", 0) == 0 || op.rfind("rel", 0) == 0 ? op : op.substr(0, 1);
    }
    return out;
}

struct AluOp {
    const char* name;
    // The opcode that the operation's other opcodes are counted from: +1 stores reg to r/m, +3
    // loads r/m to reg, +5 takes eax or rax with an immediate. For cmp these are 39, 3B and 3D.
    std::uint8_t base;
    // Goes in the ModRM reg field of the shared immediate opcodes 81 and 83.
    unsigned digit;
};
const AluOp kAluOps[] = {{"add", 0x00, 0}, {"or", 0x08, 1},  {"and", 0x20, 4},
                         {"sub", 0x28, 5}, {"xor", 0x30, 6}, {"cmp", 0x38, 7}};
struct Digit {
    const char* name;
    Bytes opcode;
    unsigned digit;
};
const Digit kUnary[] = {{"neg", {0xF7}, 3}, {"not", {0xF7}, 2}, {"inc", {0xFF}, 0}, {"dec", {0xFF}, 1}};
// The opcodes are empty because run() picks C1 or D1 by the operand pattern and takes just the
// digit from here.
const Digit kShifts[] = {{"shl", {}, 4}, {"shr", {}, 5}, {"sar", {}, 7}};
// The position is the condition code that is added to the opcode, so "a" at 7 makes ja 77. The
// parity conditions at 10 and 11 are null, and forms that use them get no encodings.
const char* const kConditionSuffixes[16] = {"o", "no", "b",     "ae",    "e", "ne", "be", "a",
                                            "s", "ns", nullptr, nullptr, "l", "ge", "le", "g"};

// The whole rest of the name after the stem has to be a suffix: "jne" with stem "j" gives 5, while
// "jmp" leaves "mp" and gives nothing.
std::optional<unsigned> condition_of(const std::string& mnemonic, const std::string& stem) {
    if (mnemonic.rfind(stem, 0) != 0) return std::nullopt;
    for (unsigned c = 0; c < 16; ++c) {
        if (kConditionSuffixes[c] != nullptr && mnemonic.substr(stem.size()) == kConditionSuffixes[c]) return c;
    }
    return std::nullopt;
}

// Turns one parsed form into its encodings. run() picks opcodes by mnemonic and operand pattern,
// the helpers vary registers, addresses and immediates, and add() collects the results in out_.
class Generator {
public:
    explicit Generator(const Form& f) : f_(f), w_(f.bits == 64) {}

    // The tests are not exclusive: a form can match several and gets the encodings of each, as
    // push r does with 50 + r and FF /6. A form that matches none returns an empty list, which the
    // decoder test reports as a failure.
    std::vector<Encoding> run() {
        const std::string k = kinds(f_);
        const std::string& m = f_.mnemonic;
        for (const AluOp& a : kAluOps) {
            if (m != a.name) continue;
            const auto op = [&a](unsigned more) { return Bytes{static_cast<std::uint8_t>(a.base + more)}; };
            if (k == "r,r") {
                reg_pairs(op(1), false);
                reg_pairs(op(3), true);
            }
            if (k == "r,m") reg_memory(op(3));
            if (k == "m,r") reg_memory(op(1));
            if (k == "r,imm8" || k == "r,imm32" || k == "m,imm8" || k == "m,imm32") {
                // The last character tells "imm8" from "imm32". Opcode 83 sign-extends one byte,
                // 81 takes four.
                with_immediate(k[0] == 'm', Bytes{static_cast<std::uint8_t>(k.back() == '8' ? 0x83 : 0x81)}, a.digit);
            }
            if (k == "r,imm32") accumulator(op(5));
        }
        if (m == "test") {
            if (k == "r,r") reg_pairs({0x85}, false);
            if (k == "m,r") reg_memory({0x85});
            if (k == "r,imm32" || k == "m,imm32") with_immediate(k[0] == 'm', {0xF7}, 0);
            if (k == "r,imm32") accumulator({0xA9});
        }
        if (m == "mov") {
            if (k == "r,r") {
                reg_pairs({0x89}, false);
                reg_pairs({0x8B}, true);
            }
            if (k == "r,m") reg_memory({0x8B});
            if (k == "m,r" && f_.bits == 8) byte_registers_to_memory({0x88});
            if (k == "m,r" && f_.bits != 8) reg_memory({0x89});
            if (k == "r,imm32" || k == "m,imm32") with_immediate(k[0] == 'm', {0xC7}, 0);
            // Limited to 32 bits because with REX.W the same opcode takes an eight-byte immediate,
            // which is the movabs form below.
            if (k == "r,imm32" && f_.bits == 32) register_in_opcode({0xB8}, kImm32, 4);
        }
        if (m == "movabs" && k == "r,imm64") register_in_opcode({0xB8}, kImm64, 8);
        if (m == "lea" && k == "r,m") reg_memory({0x8D});
        for (const Digit& d : kUnary) {
            if (m == d.name && k == "r") one_register(d.opcode, d.digit);
        }
        for (const Digit& d : kShifts) {
            if (m != d.name) continue;
            if (k == "r,imm8") shift_counts(d.digit);
            if (k == "r,1") one_register({0xD1}, d.digit);
        }
        if (const auto c = condition_of(m, "cmov"); c && k == "r,r") {
            reg_pairs({0x0F, static_cast<std::uint8_t>(0x40 + *c)}, true);
        }
        if (const auto c = condition_of(m, "set"); c && k == "r")
            byte_registers({0x0F, static_cast<std::uint8_t>(0x90 + *c)});
        if (const auto c = condition_of(m, "j"); c) {
            if (k == "rel8") relative({static_cast<std::uint8_t>(0x70 + *c)}, 1);
            if (k == "rel32") relative({0x0F, static_cast<std::uint8_t>(0x80 + *c)}, 4);
        }
        if (m == "jmp" && k == "rel8") relative({0xEB}, 1);
        if (m == "jmp" && k == "rel32") relative({0xE9}, 4);
        if (m == "call" && k == "rel32") relative({0xE8}, 4);
        if (m == "push" && k == "r") {
            stack_register({0x50});
            one_register({0xFF}, 6);
        }
        if (m == "pop" && k == "r") {
            stack_register({0x58});
            one_register({0x8F}, 0);
        }
        if (m == "push" && k == "imm8") immediates({0x6A}, kImm8, 1);
        if (m == "push" && k == "imm32") immediates({0x68}, kImm32, 4);
        if (m == "nop" && k == "m") memory_only({0x0F, 0x1F}, 0);
        if (k.empty()) {
            // endbr64 is F3 0F 1E FA. The F3 is not in these bytes, so it has to come from a
            // prefix token in the form's name.
            const Bytes plain = m == "leave"     ? Bytes{0xC9}
                                : m == "ret"     ? Bytes{0xC3}
                                : m == "nop"     ? Bytes{0x90}
                                : m == "endbr64" ? Bytes{0x0F, 0x1E, 0xFA}
                                                 : Bytes{};
            if (!plain.empty()) add(base(plain));
        }
        // Moves the list out, so a Generator serves for a single run.
        return std::move(out_);
    }

private:
    // Sets REX.W from the form's size; helpers for instructions that are 64-bit without it clear
    // it again.
    Instr base(const Bytes& opcode) const {
        Instr i;
        i.prefixes = f_.prefixes;
        i.w = w_;
        i.opcode = opcode;
        return i;
    }
    void add(const Instr& i) { out_.push_back(i.encode()); }

    // reg, reg: `reg_is_first` when the ModRM reg field holds the first operand.
    void reg_pairs(const Bytes& opcode, bool reg_is_first) {
        // Steps 0, 1 and 9 pair rax with rax, rcx and r9. The step of 9 mostly joins a low
        // register with one of r8-r15, so REX.R and REX.B are set apart from each other and a swap
        // of the two fields would show. add rax, r9 through opcode 01 is 4C 01 C8.
        for (unsigned a = 0; a < kRegisterCount; ++a) {
            for (const unsigned step : kPairSteps) {
                const unsigned b = (a + step) % kRegisterCount;
                Instr i = base(opcode);
                i.reg_field = reg_is_first ? a : b;
                i.rm = reg_rm(reg_is_first ? b : a);
                add(i);
            }
        }
    }

    // reg, memory or memory, reg: each mode, with each register in turn.
    void reg_memory(const Bytes& opcode) {
        const std::vector<Rm> modes = memory_modes();
        for (std::size_t n = 0; n < modes.size(); ++n) {
            Instr i = base(opcode);
            // memory_modes() returns more modes than there are registers, so the cycle reaches
            // every register.
            i.reg_field = static_cast<unsigned>(n % kRegisterCount);
            i.rm = modes[n];
            add(i);
        }
    }

    void memory_only(const Bytes& opcode, unsigned digit) {
        for (const Rm& mode : memory_modes()) {
            Instr i = base(opcode);
            i.reg_field = digit;
            i.rm = mode;
            add(i);
        }
    }

    // The immediate forms: each register with one immediate, each immediate
    // at its edges, each addressing mode with the edges in turn.
    void with_immediate(bool memory, const Bytes& opcode, unsigned digit) {
        // The opcode alone decides the immediate's width here: 83 takes one byte, the others
        // passed in (81, C7 and F7) take four.
        const bool imm8 = opcode[0] == 0x83;
        const std::uint64_t* edges = imm8 ? kImm8 : kImm32;
        const std::size_t count = imm8 ? std::size(kImm8) : std::size(kImm32);
        const unsigned bytes = imm8 ? 1 : 4;
        // One Instr is changed and added repeatedly; add() encodes it on the spot, so later
        // changes leave earlier results alone.
        Instr i = base(opcode);
        i.reg_field = digit;
        i.immediate_bytes = bytes;
        if (memory) {
            const std::vector<Rm> modes = memory_modes();
            for (std::size_t n = 0; n < modes.size(); ++n) {
                i.rm = modes[n];
                i.immediate = edges[n % count];
                add(i);
            }
            return;
        }
        for (unsigned r = 0; r < kRegisterCount; ++r) {
            i.rm = reg_rm(r);
            i.immediate = edges[3];
            add(i);
        }
        for (std::size_t n = 0; n < count; ++n) {
            // Spreads the edges over unlike registers: 1, 6, 11, 0, 5 and 10 for the six 32-bit
            // values.
            i.rm = reg_rm(static_cast<unsigned>(5 * n + 1) % kRegisterCount);
            i.immediate = edges[n];
            add(i);
        }
    }

    // op eax/rax, imm32 in its own opcode.
    void accumulator(const Bytes& opcode) { immediates(opcode, kImm32, 4); }

    template <std::size_t N>
    void immediates(const Bytes& opcode, const std::uint64_t (&edges)[N], unsigned bytes) {
        for (const std::uint64_t v : edges) {
            Instr i = base(opcode);
            i.w = w_ && f_.mnemonic != "push";
            i.immediate = v;
            i.immediate_bytes = bytes;
            add(i);
        }
    }

    template <std::size_t N>
    void register_in_opcode(const Bytes& opcode, const std::uint64_t (&edges)[N], unsigned bytes) {
        for (unsigned r = 0; r < kRegisterCount; ++r) {
            Instr i = base(opcode);
            i.opcode_reg = r;
            // Both tables passed here have six entries, fewer than the registers, so every edge is
            // used.
            i.immediate = edges[r % N];
            i.immediate_bytes = bytes;
            add(i);
        }
    }

    void one_register(const Bytes& opcode, unsigned digit) {
        for (unsigned r = 0; r < kRegisterCount; ++r) {
            Instr i = base(opcode);
            i.w = w_ && f_.mnemonic != "push" && f_.mnemonic != "pop";
            i.reg_field = digit;
            i.rm = reg_rm(r);
            add(i);
        }
    }

    // push and pop with the register in the opcode: rsp included.
    void stack_register(const Bytes& opcode) {
        for (unsigned r = 0; r < kRegisterCount; ++r) {
            Instr i = base(opcode);
            i.w = false;
            i.opcode_reg = r;
            add(i);
        }
    }

    // Every count that does not mask to 0, on the registers in turn; then
    // every register.
    void shift_counts(unsigned digit) {
        // The processor keeps six bits of the count for 64-bit operands and five for smaller ones.
        // With 32 bits, 32, 64 and so on up to 224 are skipped, while 33 stays and shifts by 1.
        const unsigned mask = f_.bits == 64 ? 63 : 31;
        for (unsigned count = 1; count < 256; ++count) {
            if ((count & mask) == 0) continue;
            Instr i = base({0xC1});
            i.reg_field = digit;
            i.rm = reg_rm(count % kRegisterCount);
            i.immediate = count;
            i.immediate_bytes = 1;
            add(i);
        }
    }

    // The byte registers: al-bl and ah-bh without REX, spl-dil with it,
    // r8b-r15b.
    std::vector<std::pair<unsigned, bool>> byte_register_codes() const {
        std::vector<std::pair<unsigned, bool>> codes;
        // Codes 4 to 7 are listed twice because REX changes their meaning: ah, ch, dh and bh
        // without it, spl, bpl, sil and dil with it.
        for (unsigned r = 0; r < 8; ++r) codes.push_back({r, false});
        for (unsigned r = 4; r < kRegisterCount; ++r) codes.push_back({r, true});
        return codes;
    }

    void byte_registers(const Bytes& opcode) {
        for (const auto& [r, rex] : byte_register_codes()) {
            Instr i = base(opcode);
            i.rex = rex;
            i.rm = reg_rm(r);
            add(i);
        }
    }

    void byte_registers_to_memory(const Bytes& opcode) {
        const std::vector<Rm> modes = memory_modes();
        const auto codes = byte_register_codes();
        // Runs to the end of the longer list and wraps the shorter. Codes 4 to 7 without `rex`
        // name ah-bh just where the address needs no REX either: n = 4 to 7, with bases rsp to
        // rdi, reach them, whereas at n = 24 the base r8 brings in a REX byte and code 4 becomes
        // spl.
        for (std::size_t n = 0; n < std::max(modes.size(), codes.size()); ++n) {
            Instr i = base(opcode);
            i.reg_field = codes[n % codes.size()].first;
            i.rex = codes[n % codes.size()].second;
            i.rm = modes[n % modes.size()];
            add(i);
        }
    }

    // Branches: displacements at their edges, and a 32-bit one from the top
    // and the bottom of the user address space, to a non-canonical target
    // and to the kernel's half.
    void relative(const Bytes& opcode, unsigned bytes) {
        // FE is -2, which sends a two-byte jump back to its own start.
        const std::uint64_t edges8[] = {0x00, 0x01, 0x7F, 0x80, 0xFE};
        // FFFFFFFA is -6: a six-byte jcc lands on its own start, a five-byte jmp or call one byte
        // before it.
        const std::uint64_t edges32[] = {0, 1, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFA};
        for (int n = 0; n < 5; ++n) {
            Instr i = base(opcode);
            i.w = false;
            i.immediate = bytes == 1 ? edges8[n] : edges32[n];
            i.immediate_bytes = bytes;
            add(i);
        }
        if (bytes != 4) return;
        // For a five-byte jmp, 0x7FFFFFFFE010 + 5 + 0x7FFFFFFF is 0x80007FFFE014, just past the
        // canonical user half, and 0x10010 + 5 - 0x80000000 wraps to 0xFFFFFFFF80010015 in the
        // upper half.
        for (const auto& [rip, displacement] :
             {std::pair{0x7FFFFFFFE010ULL, 0x7FFFFFFFULL}, std::pair{0x10010ULL, 0x80000000ULL}}) {
            Instr i = base(opcode);
            i.w = false;
            i.immediate = displacement;
            i.immediate_bytes = 4;
            // Encoded here rather than through add(), since rip has to be set on the finished
            // Encoding.
            Encoding e = i.encode();
            e.rip = rip;
            out_.push_back(e);
        }
    }

    // A reference, so the Form has to outlive the Generator.
    const Form& f_;
    bool w_;
    std::vector<Encoding> out_;
};

}  // namespace

// The temporary Form lives until the end of the full expression, so the reference held by the
// Generator stays valid throughout run().
std::vector<Encoding> encodings_of(const std::string& form) { return Generator(parse(form)).run(); }

}  // namespace syscall_ret::verify::x86
