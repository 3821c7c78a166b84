// SPDX-License-Identifier: MIT
// The machine's table of accepted forms: each example and each generated
// encoding is of its own form, and the prefixes and operand sizes that change
// what an instruction does are refused rather than modelled as the plain form.
#include "verify/x86/decoder.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "tests/verify/x86/encodings.h"
#include "tests/verify/x86/lying_decoder.h"
#include "verify/report/hex.h"

namespace syscall_ret::verify::x86 {
namespace {

TEST(AcceptedForms, EachExampleDecodesAsItsOwnForm) {
    const Decoder decoder;
    std::set<std::string> names;
    for (const AcceptedForm& f : accepted_forms()) {
        EXPECT_TRUE(names.insert(f.name).second) << "listed twice: " << f.name;
        std::string error;
        const auto insn = decoder.decode(f.example, 0, error);
        ASSERT_TRUE(insn.has_value()) << f.name << ": " << error;
        EXPECT_EQ(insn->form, f.name);
        EXPECT_EQ(insn->size, f.example.size()) << f.name << " decodes as " << insn->text;
    }
}

// The generated encodings of each form (those the CPU check runs) decode as
// that form, whole, with capstone and Zydis reading each alike (decode
// refuses any other), and reach what changes what it does: in each register
// operand every register (ah-bh too for a byte), in a memory operand every
// base, rip and none, every index but rsp, every scale and a negative
// displacement; both sign edges of an immediate or a branch's displacement;
// every shift count that does not mask to zero.
std::set<std::string> reached(const Instruction& insn) {
    std::set<std::string> out;
    for (std::size_t i = 0; i < insn.operands.size(); ++i) {
        const Operand& op = insn.operands[i];
        const std::string at = std::to_string(i) + " ";
        if (op.kind == Operand::kRegister) out.insert(at + (op.high_byte ? "high " : "") + kRegisterNames[op.reg]);
        if (op.kind == Operand::kImmediate && insn.immediate_size > 0) {
            const bool branch = insn.operation == Operation::jcc || insn.operation == Operation::jmp ||
                                insn.operation == Operation::call;
            const std::uint64_t bits = 8 * insn.immediate_size;
            const std::uint64_t mask = bits == 64 ? ~0ULL : (1ULL << bits) - 1;
            const auto value = static_cast<std::uint64_t>(op.value) - (branch ? insn.size : 0);
            out.insert(at + "imm " + hex(value & mask));
        }
        if (op.kind != Operand::kMemory) continue;
        out.insert(at + (op.base == Operand::kRipBase  ? "base rip"
                         : op.base == Operand::kNoBase ? "base none"
                                                       : std::string("base ") + kRegisterNames[op.base_reg]));
        if (op.index) out.insert(at + "index " + kRegisterNames[*op.index]);
        if (op.index) out.insert(at + "scale " + std::to_string(op.scale));
        if (op.displacement < 0) out.insert(at + "negative displacement");
    }
    return out;
}

std::vector<std::string> wanted(const Instruction& example) {
    std::vector<std::string> out;
    const bool shift = example.operation == Operation::shl || example.operation == Operation::shr ||
                       example.operation == Operation::sar;
    for (std::size_t i = 0; i < example.operands.size(); ++i) {
        const Operand& op = example.operands[i];
        const std::string at = std::to_string(i) + " ";
        if (op.kind == Operand::kRegister) {
            for (unsigned r = 0; r < kRegisterCount; ++r) out.push_back(at + kRegisterNames[r]);
            for (unsigned r = 0; op.bits == 8 && r < 4; ++r) out.push_back(at + "high " + kRegisterNames[r]);
        }
        if (op.kind == Operand::kImmediate && example.immediate_size > 0 && shift) {
            const unsigned mask = example.operands[0].bits == 64 ? 63 : 31;
            for (unsigned count = 1; count < 256; ++count) {
                if ((count & mask) != 0) out.push_back(at + "imm " + hex(count));
            }
        } else if (op.kind == Operand::kImmediate && example.immediate_size > 0) {
            const std::uint64_t top = 1ULL << (8 * example.immediate_size - 1);
            out.push_back(at + "imm " + hex(top - 1));
            out.push_back(at + "imm " + hex(top));
        }
        if (op.kind != Operand::kMemory) continue;
        for (unsigned r = 0; r < kRegisterCount; ++r) {
            out.push_back(at + "base " + kRegisterNames[r]);
            if (r != kRsp) out.push_back(at + "index " + kRegisterNames[r]);
        }
        for (const char* other :
             {"base rip", "base none", "scale 1", "scale 2", "scale 4", "scale 8", "negative displacement"}) {
            out.push_back(at + other);
        }
    }
    return out;
}

TEST(AcceptedForms, GeneratedEncodingsDecodeAsTheirFormAndReachEveryOperand) {
    const Decoder decoder;
    for (const AcceptedForm& f : accepted_forms()) {
        std::string error;
        const auto example = decoder.decode(f.example, 0, error);
        ASSERT_TRUE(example.has_value()) << f.name << ": " << error;
        std::set<std::string> seen;
        const std::vector<Encoding> encodings = encodings_of(f.name);
        EXPECT_FALSE(encodings.empty()) << "no encodings of " << f.name;
        for (const Encoding& e : encodings) {
            const auto insn = decoder.decode(e.bytes, 0, error);
            ASSERT_TRUE(insn.has_value()) << f.name << ": " << error;
            ASSERT_EQ(insn->form, f.name) << insn->text;
            ASSERT_EQ(insn->size, e.bytes.size()) << f.name << " decodes as " << insn->text;
            const std::set<std::string> r = reached(*insn);
            seen.insert(r.begin(), r.end());
        }
        for (const std::string& w : wanted(*example))
            EXPECT_EQ(seen.count(w), 1U) << f.name << ": no encoding of " << w;
    }
}

struct Refused {
    const char* name;
    std::vector<std::uint8_t> bytes;
};

const Refused kRefused[] = {
    {"operand_size_push", {0x66, 0x53}},                   // push bx: 2 bytes
    {"operand_size_pop", {0x66, 0x5B}},                    // pop bx
    {"operand_size_ret", {0x66, 0xC3}},                    // ret: pops 2 bytes
    {"operand_size_leave", {0x66, 0xC9}},                  // leave: pops bp only
    {"operand_size_jmp", {0x66, 0xE9, 0x10, 0x00}},        // jmp rel16: truncates rip
    {"operand_size_call", {0x66, 0xE8, 0x10, 0x00}},       // call rel16
    {"operand_size_jcc", {0x66, 0x0F, 0x87, 0x10, 0x00}},  // ja rel16
    {"operand_size_ret_after_rex", {0x48, 0x66, 0xC3}},    // the REX is ignored, the 66 is not
    {"bnd_ret", {0xF2, 0xC3}},
    {"rep_ret", {0xF3, 0xC3}},
    {"lock_add", {0xF0, 0x48, 0x01, 0x44, 0x24, 0x08}},    // lock add [rsp+8], rax
    {"address_size_lea", {0x67, 0x48, 0x8D, 0x04, 0x08}},  // lea rax, [eax+ecx]
    {"address_size_mov", {0x67, 0x8B, 0x00}},              // mov eax, [eax]
    {"segment_mov", {0x64, 0x48, 0x8B, 0x00}},             // mov rax, fs:[rax]
    {"cs_segment_mov", {0x2E, 0x48, 0x8B, 0x00}},          // mov rax, cs:[rax]
    {"shift_by_zero", {0x48, 0xC1, 0xE0, 0x00}},           // shl rax, 0
    {"shift_masked_to_zero", {0xC1, 0xE0, 0x20}},          // shl eax, 32
    {"shift_by_cl", {0x48, 0xD3, 0xE0}},                   // shl rax, cl
    {"sixteen_bit_add", {0x66, 0x01, 0xC8}},               // add ax, cx
    {"ret_imm16", {0xC2, 0x08, 0x00}},                     // ret 8
    {"indirect_jmp", {0xFF, 0xE0}},                        // jmp rax
    {"indirect_call", {0xFF, 0xD0}},                       // call rax
    {"parity_jump", {0x7A, 0x10}},                         // jp: parity is not kept
};

void PrintTo(const Refused& c, std::ostream* os) { *os << c.name; }

class RefusedForm : public testing::TestWithParam<Refused> {};

TEST_P(RefusedForm, IsNotModelled) {
    const Decoder decoder;
    std::string error;
    const auto insn = decoder.decode(GetParam().bytes, 0, error);
    EXPECT_FALSE(insn.has_value()) << "accepted as " << insn->form;
    EXPECT_TRUE(error.rfind("unmodelled instruction at +0x0 (", 0) == 0 || error == "undecodable bytes at +0x0")
        << error;
}

INSTANTIATE_TEST_SUITE_P(PrefixesAndSizes, RefusedForm, testing::ValuesIn(kRefused),
                         [](const testing::TestParamInfo<Refused>& param) { return std::string(param.param.name); });

// A second reading that differs in any one thing the model is built from
// refuses the instruction, naming both readings.
struct Lie {
    const char* name;
    const char* form;  // whose example is read
    std::function<void(Reading&)> lie;
};

const Lie kLies[] = {
    {"length", "add r64, imm8", [](Reading& r) { r.length += 1; }},
    {"mnemonic", "add r64, imm8", [](Reading& r) { r.mnemonic = "sub"; }},
    {"condition", "jne rel32", [](Reading& r) { r.mnemonic = "je"; }},
    {"prefix_missed", "66 nop m16", [](Reading& r) { r.prefixes.clear(); }},
    {"prefix_added", "mov m32, r32", [](Reading& r) { r.prefixes.push_back(0x66); }},
    {"operand_size", "mov m32, r32", [](Reading& r) { r.operands[0].bits = 64; }},
    {"register", "mov r64, r64", [](Reading& r) { r.operands[1].reg = kRdx; }},
    {"high_byte", "sete r8", [](Reading& r) { r.operands[0].high_byte = true; }},
    {"base", "mov r64, m64", [](Reading& r) { r.operands[1].base_reg = kRbp; }},
    {"index", "lea r64, m64", [](Reading& r) { r.operands[1].index = kRdx; }},
    {"scale", "lea r64, m64", [](Reading& r) { r.operands[1].scale = 4; }},
    {"displacement", "mov r64, m64", [](Reading& r) { r.operands[1].displacement = -8; }},
    {"immediate", "add r64, imm32", [](Reading& r) { r.operands[1].value = 0x1000; }},
    {"branch_target", "jmp rel32", [](Reading& r) { r.operands[0].value += 1; }},
    {"immediate_encoding", "call rel32", [](Reading& r) { r.immediate_offset += 1; }},
    {"operand_missed", "mov r64, r64", [](Reading& r) { r.operands.pop_back(); }},
};

void PrintTo(const Lie& l, std::ostream* os) { *os << l.name; }

class LyingDecoderCase : public testing::TestWithParam<Lie> {};

TEST_P(LyingDecoderCase, IsCaught) {
    const Lie& l = GetParam();
    const AcceptedForm* form = nullptr;
    for (const AcceptedForm& f : accepted_forms()) {
        if (f.name == l.form) form = &f;
    }
    ASSERT_NE(form, nullptr) << l.form;
    std::string error;
    Rule broken = Rule::accepted_code;
    ASSERT_TRUE(Decoder().decode(form->example, 0, error, &broken).has_value()) << error;
    const auto insn = LyingDecoder(l.lie).decode(form->example, 0, error, &broken);
    EXPECT_FALSE(insn.has_value());
    EXPECT_EQ(broken, Rule::decoders_agree);
    EXPECT_EQ(error.rfind("the decoders disagree at +0x0 (", 0), 0U) << error;
    const std::size_t first = error.find("capstone reads "), second = error.find("; Zydis reads ");
    ASSERT_NE(first, std::string::npos) << error;
    ASSERT_NE(second, std::string::npos) << error;
    EXPECT_NE(error.substr(first + 15, second - first - 15), error.substr(second + 14)) << error;
}

INSTANTIATE_TEST_SUITE_P(Lies, LyingDecoderCase, testing::ValuesIn(kLies),
                         [](const testing::TestParamInfo<Lie>& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace syscall_ret::verify::x86
