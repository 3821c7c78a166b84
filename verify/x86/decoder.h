/* SPDX-License-Identifier: MIT */
// The x86-64 instructions the model accepts, and the decoder that finds them.
// Only the exact forms in accepted_forms() are decoded: mnemonic, legacy
// prefixes and operand kinds and sizes. Anything else is refused by name,
// since an unchecked prefix or operand size changes what an instruction does.
// Each accepted instruction is read by two decoders, capstone and Zydis, and
// taken only when both read it alike.
#ifndef VERIFY_X86_DECODER_H
#define VERIFY_X86_DECODER_H

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "verify/report/rule.h"
#include "verify/x86/registers.h"

namespace syscall_ret::verify::x86 {

// What an accepted instruction does; its form says on which operands.
enum class Operation {
    add,
    or_,
    and_,
    sub,
    xor_,
    cmp,
    test,
    mov,
    lea,
    neg,
    not_,
    inc,
    dec,
    shl,
    shr,
    sar,
    cmov,
    set,
    jcc,
    push,
    pop,
    leave,
    call,
    ret,
    jmp,
    nop,
    endbr64
};

// A condition of cmov, set and jcc, by its encoding (the low nibble of the
// opcode). Parity is not kept, so p and np are not accepted.
enum class Condition : std::uint8_t { o, no, b, ae, e, ne, be, a, s, ns, l = 0xC, ge, le, g };

struct Operand {
    enum Kind { kRegister, kMemory, kImmediate } kind = kImmediate;
    unsigned bits = 0;  // the operand's width
    // reg: the register, and whether it is ah, ch, dh or bh.
    Register reg = kRax;
    bool high_byte = false;
    // mem: base (none, a register, or rip) + index * scale + displacement.
    enum Base { kNoBase, kBaseRegister, kRipBase } base = kNoBase;
    Register base_reg = kRax;
    std::optional<Register> index;
    unsigned scale = 1;
    std::int64_t displacement = 0;
    // imm: the value, sign-extended; for a jump or call, the target's offset.
    std::int64_t value = 0;
    bool operator==(const Operand&) const = default;
};

// One instruction of an accepted form, at an offset of the code it came from.
struct Instruction {
    std::uint64_t address = 0;  // offset in the code
    unsigned size = 0;
    Operation operation = Operation::nop;
    Condition condition = Condition::o;  // cmov, set, jcc
    std::string text;                    // as disassembled
    std::string form;                    // as in accepted_forms()
    std::vector<Operand> operands;
    unsigned immediate_offset = 0;  // where the immediate or displacement of a branch is encoded
    unsigned immediate_size = 0;    // its bytes; 0 when there is none
    std::uint64_t next() const { return address + size; }
};

// What one decoder reads in an instruction's bytes, and what the two must
// read alike: length, mnemonic (as the operation and its condition), legacy
// prefixes, and each operand's kind, size, registers, immediate (within the
// instruction's operand size) and displacement, and where a branch's is encoded.
struct Reading {
    unsigned length = 0;
    std::string mnemonic;                // the operation's, e.g. "cmova"; another's spelled by its decoder
    std::vector<std::uint8_t> prefixes;  // in ascending order
    std::vector<Operand> operands;
    unsigned immediate_offset = 0;
    unsigned immediate_size = 0;
    bool operator==(const Reading&) const = default;
};
// E.g. "3 bytes, add, operands r64 rcx, imm 0xffffffffffffff80".
std::string describe(const Reading& r);

class Decoder {
public:
    Decoder();
    virtual ~Decoder();
    Decoder(const Decoder&) = delete;
    Decoder& operator=(const Decoder&) = delete;

    // The instruction at `at`, or none with `error` set and `broken` (when
    // given) the rule it breaks: accepted code for "undecodable bytes at
    // +0x.." and "unmodelled instruction at +0x.. (text)", decoders agree
    // for "the decoders disagree at +0x..", with both readings.
    std::optional<Instruction> decode(std::span<const std::uint8_t> code, std::uint64_t at, std::string& error,
                                      Rule* broken = nullptr) const;

protected:
    // Zydis's reading of the instruction at `at`; none when it decodes none.
    // A test's decoder overrides it to lie.
    virtual std::optional<Reading> second_reading(std::span<const std::uint8_t> code, std::uint64_t at) const;

private:
    struct Handle;
    std::unique_ptr<Handle> handle_;
};

// One accepted form, e.g. "add r64, imm8" or "66 nop m16" (legacy prefixes
// first, in hex), and an encoding of it that touches memory, if at all, only
// through rsp.
struct AcceptedForm {
    std::string name;
    std::vector<std::uint8_t> example;
};
const std::vector<AcceptedForm>& accepted_forms();

// Whether `bytes` holds endbr64 at offset `at`: where IBT is enforced, the
// only instruction an indirect branch may land on.
bool endbr64_at(std::span<const std::uint8_t> bytes, std::uint64_t at);

}  // namespace syscall_ret::verify::x86

#endif
