/* SPDX-License-Identifier: MIT */
// The x86-64 instructions the model accepts, and the decoder that finds them.
// Only the exact forms in accepted_forms() are decoded: mnemonic, legacy
// prefixes and operand kinds and sizes. Anything else is refused by name,
// since an unchecked prefix or operand size changes what an instruction does.
#ifndef VERIFY_X86_DECODER_H
#define VERIFY_X86_DECODER_H

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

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

class Decoder {
public:
    Decoder();
    ~Decoder();
    Decoder(const Decoder&) = delete;
    Decoder& operator=(const Decoder&) = delete;

    // The instruction at `at`, or none with `error` set: "undecodable bytes
    // at +0x..", or "unmodelled instruction at +0x.. (text)" for a form not
    // accepted.
    std::optional<Instruction> decode(const std::vector<std::uint8_t>& code, std::uint64_t at,
                                      std::string& error) const;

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
bool endbr64_at(const std::vector<std::uint8_t>& bytes, std::uint64_t at);

}  // namespace syscall_ret::verify::x86

#endif
