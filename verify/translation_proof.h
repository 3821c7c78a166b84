/* SPDX-License-Identifier: MIT */
// A proof, from its machine code, that the routine keeps what README.md's
// "What is proved" lists. The explorer (explorer.h) runs the code with the
// raw result, every other register, the stack pointer and the return address
// unknown, and holds the calling convention on every path; this proof holds
// the translation's rules on each path that returns: for all inputs at once,
// or it names an input that breaks one.
#ifndef VERIFY_TRANSLATION_PROOF_H
#define VERIFY_TRANSLATION_PROOF_H

#include <optional>
#include <string>
#include <vector>

#include "verify/routine_code.h"
#include "verify/routine_facts.h"

namespace syscall_ret::verify {

// The rule the proof's violations are reported under.
inline constexpr char kTranslationProof[] = "translation proof";

struct ProvedPath {
    bool failure;  // the path that stores an error number
    long instructions;
    long stack_writes;
    std::string inputs;  // what the path condition says of the raw result
};

struct Proof {
    std::vector<ProvedPath> paths;
    // Each broken rule, with the instruction or the input that breaks it.
    std::vector<std::string> violations;
};

// Proves the rules of `facts` for `code`: results at or below
// facts.last_success pass unchanged, the others store the low 32 bits of
// their negation through facts.accessor, called once and on the failure path
// only, and return -1. With `ceilings`, also that no path costs more than
// they allow and that the failure path calls nothing but the accessor.
Proof prove_translation(const RoutineCode& code, const RoutineFacts& facts, std::optional<PathCeilings> ceilings);

}  // namespace syscall_ret::verify

#endif
