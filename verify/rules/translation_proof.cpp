// SPDX-License-Identifier: MIT
#include "verify/rules/translation_proof.h"

#include <z3++.h>

namespace syscall_ret::verify {

// The explorer is kept by reference and must outlive the proof; the threshold and the ceilings are
// copied.
TranslationProof::TranslationProof(Explorer& explorer, const RoutineFacts& facts, std::optional<PathCeilings> ceilings)
    : explorer_(explorer), last_success_(facts.last_success), ceilings_(ceilings) {}

// The rules of a whole path, when it returns to the caller.
void TranslationProof::returned(Path& p, const x86::Instruction& insn) {
    // A path's kind is decided by what it did, not by its inputs: one accessor call makes it a
    // failure path. The checks below then prove that the inputs agree with that.
    const bool failure = p.accessor_calls > 0;
    // The comparison must be unsigned, and z3's <= on bit-vectors is signed. With last_success
    // 0xFFFFFFFFFFFFF000, a raw 5 is a success and so is -4096, while -4095 (0xFFFFFFFFFFFFF001)
    // is the first failure.
    const z3::expr success_input = z3::ule(explorer_.raw(), explorer_.ctx().bv_val(last_success_, 64));
    const std::string path = ", on the path that returns " + explorer_.where(insn);
    // One formula covers both kinds of path: rax equals the raw result up to the threshold and all
    // ones, -1, above it.
    explorer_.require(
        p,
        p.cpu.regs[x86::kRax] == z3::ite(success_input, explorer_.raw(), explorer_.ctx().bv_val(~std::uint64_t{0}, 64)),
        Rule::result, "rax is not the translated result" + path, &insn);
    if (failure)
        check_failure_path(p, success_input, path, insn);
    else
        check_success_path(p, success_input, path, insn);
}

// Keeps a summary of the path for finish(), classified by the same test as in returned().
void TranslationProof::settled(const Path& p) {
    paths_.push_back({p.accessor_calls > 0, p.instructions, p.stack_writes, p.inputs});
}

void TranslationProof::check_success_path(Path& p, const z3::expr& success_input, const std::string& path,
                                          const x86::Instruction& ret) {
    // This path called no accessor, so no input that leads down it may lie in the error range.
    explorer_.require(p, success_input, Rule::success_inputs,
                      "no error number stored for a raw result in the error range" + path, &ret);
    for (const std::string& call : p.own_calls)
        explorer_.report(p, Rule::success_path, "call on the success path " + call);
    for (const Path::Store& st : p.stores)
        explorer_.report(p, Rule::success_path, "store outside the stack frame on the success path " + st.at);
    // The rules above hold with or without ceilings; only the costs below depend on them.
    if (!ceilings_) return;
    // The ceiling itself is allowed: with a ceiling of 4, four instructions pass and five are
    // reported.
    if (p.instructions > ceilings_->success_instructions) {
        explorer_.report(p, Rule::ceilings,
                         "success path: " + std::to_string(p.instructions) + " instructions, ceiling " +
                             std::to_string(ceilings_->success_instructions));
    }
    for (const std::string& access : p.memory_accesses) {
        explorer_.report(p, Rule::ceilings,
                         "success path: memory access " + access + ", ceiling: none but the return address");
    }
}

void TranslationProof::check_failure_path(Path& p, const z3::expr& success_input, const std::string& path,
                                          const x86::Instruction& ret) {
    // The mirror of the success path's rule: together they tie the accessor call to exactly the
    // raw results above the threshold.
    explorer_.require(p, !success_input, Rule::failure_inputs,
                      "the accessor is called for a successful raw result" + path, &ret);
    // Zero calls would have made this a success path, so what is reported here is two or more.
    if (p.accessor_calls != 1) {
        explorer_.report(p, Rule::accessor_once,
                         explorer_.accessor() + " called " + std::to_string(p.accessor_calls) + " times" + path, &ret);
    }
    // Counts only the stores that follow the accessor call. A path whose sole store comes earlier
    // is therefore reported twice: for that store, and below for storing no error number.
    int stores_after = 0;
    for (const Path::Store& st : p.stores) {
        if (!st.after_accessor) {
            explorer_.report(p, Rule::errno_store, "store outside the stack frame before the accessor call " + st.at);
        } else if (++stores_after > 1) {
            explorer_.report(p, Rule::errno_store, "more than one store outside the stack frame " + st.at);
        } else if (st.bytes != 4) {
            // A store of another width stops here, since the value check below compares 32-bit
            // expressions and z3 needs both sides to have the same width.
            explorer_.report(p, Rule::errno_store,
                             "the errno store is " + std::to_string(st.bytes) + " bytes wide, not 4 " + st.at);
        } else {
            // errno_address is dereferenced only in this branch, for a store that came after the
            // accessor call.
            explorer_.require(p, st.address == *p.errno_address, Rule::errno_store,
                              "store elsewhere than at the errno slot " + st.at);
            // The negation is done in 64 bits and then cut to the low 32: a raw -2,
            // 0xFFFFFFFFFFFFFFFE, must store 2.
            explorer_.require(p, st.value == (explorer_.ctx().bv_val(0, 64) - explorer_.raw()).extract(31, 0),
                              Rule::errno_store, "the stored error number is not the low 32 bits of -raw " + st.at);
        }
    }
    if (stores_after == 0) explorer_.report(p, Rule::errno_store, "no error number stored" + path, &ret);
    if (!ceilings_) return;
    if (p.instructions > ceilings_->failure_instructions) {
        explorer_.report(p, Rule::ceilings,
                         "failure path: " + std::to_string(p.instructions) + " instructions, ceiling " +
                             std::to_string(ceilings_->failure_instructions));
    }
    if (p.stack_writes > ceilings_->failure_stack_writes) {
        explorer_.report(p, Rule::ceilings,
                         "failure path: " + std::to_string(p.stack_writes) + " stack writes, ceiling " +
                             std::to_string(ceilings_->failure_stack_writes));
    }
    // Unlike on the success path, where such calls are reported in any case, here they count only
    // when ceilings are given.
    for (const std::string& call : p.own_calls)
        explorer_.report(p, Rule::failure_calls, "call into the section's own code " + call);
}

// Call it once the exploration is over, as it sees only the paths settled so far. It leaves paths_
// as it is, so a second call would add the same violations again.
std::vector<ProvedPath> TranslationProof::finish(std::vector<Violation>& violations) {
    // The success paths first, each kind in the order the proof found them
    // (by hand: libstdc++ 12's std::stable_sort is deprecated to clang 19).
    std::vector<ProvedPath> paths;
    // Two passes keep the order within each kind: paths found as success A, failure B, success C
    // come out as A, C, B.
    for (const bool failure : {false, true}) {
        for (const ProvedPath& p : paths_) {
            if (p.failure == failure) paths.push_back(p);
        }
    }
    const auto some = [&](bool failure) {
        for (const ProvedPath& p : paths) {
            if (p.failure == failure) return true;
        }
        return false;
    };
    // The other rules are checked path by path and hold trivially when there is no path of a kind,
    // so at least one of each is demanded here.
    if (!some(false)) violations.push_back({Rule::some_success, "no path returns a success"});
    if (!some(true)) violations.push_back({Rule::some_failure, "no path stores an error number"});
    return paths;
}

}  // namespace syscall_ret::verify
