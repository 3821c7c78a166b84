/* SPDX-License-Identifier: MIT */
// Any x86-64 instruction as a walk of where a value goes sees it: its kind,
// its general-purpose operands, the whole registers it reads and writes, and
// where it branches. Unlike the decoder of accepted forms it refuses nothing
// capstone decodes, and it says nothing of what the instruction computes:
// it serves the walk over a module's code, not a proof.
#ifndef VERIFY_X86_FLOW_H
#define VERIFY_X86_FLOW_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "verify/x86/decoder.h"

namespace syscall_ret::verify::x86 {

enum class FlowKind {
    other,
    syscall,
    mov,              // mov, movabs between general-purpose operands
    movsx,            // movsx, movsxd: sign-extends its source
    movzx,            // zero-extends its source
    sign_extend_rax,  // cdqe: rax from eax
    add,
    sub,
    cmp,
    test,
    jcc,
    cmov,
    set,
    jmp,
    jmp_indirect,
    call,
    call_indirect,
    ret,
    push,
    pop,
    leave,
    neg,
    xor_,
    lea,
    stop,  // hlt, ud2, int3: no way on
};

// What a linear sweep reads of an instruction: where it is, its kind and
// where it branches.
struct FlowStep {
    std::uint64_t address = 0;
    unsigned size = 0;
    FlowKind kind = FlowKind::other;
    Condition condition = Condition::o;  // jcc, cmov, set
    std::uint64_t target = 0;            // jcc, jmp, call: the address it goes to
    std::uint64_t next() const { return address + size; }
};

struct FlowInstruction : FlowStep {
    std::string text;
    // Its operands; one of another register file (xmm, segment) is left
    // out, and a memory operand with a segment override or a base of
    // another file has no base register.
    std::vector<Operand> operands;
    // Whole general-purpose registers, as bits (1 << Register).
    unsigned reads = 0, writes = 0;
};

class FlowDecoder {
public:
    FlowDecoder();
    ~FlowDecoder();
    FlowDecoder(const FlowDecoder&) = delete;
    FlowDecoder& operator=(const FlowDecoder&) = delete;

    // The instruction at bytes[0] (at most `size` of them), loaded at
    // `address`; none for bytes capstone cannot decode.
    std::optional<FlowInstruction> decode(const std::uint8_t* bytes, std::size_t size, std::uint64_t address) const;
    // The same instruction's step alone, as decode reads it. The steps of
    // instructions other than direct branches are remembered by their bytes,
    // for a sweep over code that repeats itself.
    std::optional<FlowStep> step(const std::uint8_t* bytes, std::size_t size, std::uint64_t address) const;

private:
    struct Handle;
    std::unique_ptr<Handle> handle_;
};

}  // namespace syscall_ret::verify::x86

#endif
