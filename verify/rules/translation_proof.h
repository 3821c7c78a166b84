/* SPDX-License-Identifier: MIT */
// A proof, from its machine code, that the routine keeps what README.md's
// "What is proved" lists. The explorer (symbolic/explorer.h) runs the code
// with the raw result, every other register, the stack pointer and the
// return address unknown, and holds the calling convention on every path;
// this proof, one of its observers, holds the translation's rules on each
// path that returns: for all inputs at once, or it names an input that
// breaks one.
#ifndef VERIFY_RULES_TRANSLATION_PROOF_H
#define VERIFY_RULES_TRANSLATION_PROOF_H

#include <optional>
#include <vector>

#include "verify/report/violation.h"
#include "verify/rules/proved_path.h"
#include "verify/rules/routine_facts.h"
#include "verify/symbolic/explorer.h"

namespace syscall_ret::verify {

// The rules of `facts` on every path `explorer` follows: results at or below
// facts.last_success pass unchanged, the others store the low 32 bits of
// their negation through facts.accessor, called once and on the failure path
// only, and return -1. With `ceilings`, also that no path costs more than
// they allow and that the failure path calls nothing but the accessor.
class TranslationProof : public Observer {
public:
    TranslationProof(Explorer& explorer, const RoutineFacts& facts, std::optional<PathCeilings> ceilings);

    void returned(Path& p, const x86::Instruction& ret) override;
    void settled(const Path& p) override;

    // After the exploration: the rules of the paths together, each broken one
    // added to `violations`; the paths, the success paths first.
    std::vector<ProvedPath> finish(std::vector<Violation>& violations);

private:
    void check_success_path(Path& p, const z3::expr& success_input, const std::string& path,
                            const x86::Instruction& ret);
    void check_failure_path(Path& p, const z3::expr& success_input, const std::string& path,
                            const x86::Instruction& ret);

    Explorer& explorer_;
    std::uint64_t last_success_;
    std::optional<PathCeilings> ceilings_;
    std::vector<ProvedPath> paths_;
};

}  // namespace syscall_ret::verify

#endif
