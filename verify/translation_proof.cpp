// SPDX-License-Identifier: MIT
#include "verify/translation_proof.h"

#include <z3++.h>

#include "verify/explorer.h"

namespace syscall_ret::verify {

namespace {

// Judges every path that the explorer sees return, and gathers the outcome into one Proof. run()
// hands the explorer a callback into returned(), which checks rax, then applies the success or the
// failure rules depending on whether the path called the accessor, and last records the path's
// cost and inputs. Broken rules go through explorer_ and come back as the result of its run, while
// the paths are appended to proof_ during it. run() moves proof_ out, so an instance serves for
// one run.
class TranslationProof {
public:
    TranslationProof(const RoutineCode& code, const RoutineFacts& facts, std::optional<PathCeilings> ceilings)
        : explorer_(code, facts.accessor), last_success_(facts.last_success), ceilings_(ceilings) {}

    Proof run() {
        proof_.violations = explorer_.run([this](Path& p, const x86::Instruction& ret) { returned(p, ret); });
        return std::move(proof_);
    }

private:
    // The rules of a whole path, when it returns to the caller.
    void returned(Path& p, const x86::Instruction& insn) {
        // The path is classed by what it did, not by its input; each check below then proves that
        // the inputs taking the path belong to that class.
        const bool failure = p.accessor_calls > 0;
        const z3::expr success_input = z3::ule(explorer_.raw(), explorer_.ctx().bv_val(last_success_, 64));
        const std::string path = ", on the path that returns " + explorer_.where(insn);
        // The comparison is unsigned and includes the bound: with last_success 100, raw 100 must
        // come back as 100 and raw 101 as all ones, which is -1.
        explorer_.require(p,
                          p.cpu.regs[x86::kRax] ==
                              z3::ite(success_input, explorer_.raw(), explorer_.ctx().bv_val(~std::uint64_t{0}, 64)),
                          "rax is not the translated result" + path);
        if (failure)
            check_failure_path(p, success_input, path);
        else
            check_success_path(p, success_input, path);
        proof_.paths.push_back({failure, p.instructions, p.stack_writes, explorer_.inputs_of(p)});
    }

    void check_success_path(Path& p, const z3::expr& success_input, const std::string& path) {
        // Must hold for every input that takes the path, so a single error value slipping through
        // without an accessor call breaks it.
        explorer_.require(p, success_input, "no error number stored for a raw result in the error range" + path);
        for (const std::string& call : p.own_calls) explorer_.report(p, "call on the success path " + call);
        for (const Path::Store& st : p.stores)
            explorer_.report(p, "store outside the stack frame on the success path " + st.at);
        if (!ceilings_) return;
        // A path that exactly meets its ceiling passes.
        if (p.instructions > ceilings_->success_instructions) {
            explorer_.report(p, "success path: " + std::to_string(p.instructions) + " instructions, ceiling " +
                                    std::to_string(ceilings_->success_instructions));
        }
        // The final ret's read is not in this list, so each entry is already one access too many.
        for (const std::string& access : p.memory_accesses) {
            explorer_.report(p, "success path: memory access " + access + ", ceiling: none but the return address");
        }
    }

    void check_failure_path(Path& p, const z3::expr& success_input, const std::string& path) {
        explorer_.require(p, !success_input, "the accessor is called for a successful raw result" + path);
        if (p.accessor_calls != 1) {
            explorer_.report(p, explorer_.accessor() + " called " + std::to_string(p.accessor_calls) + " times" + path);
        }
        // Counts only the stores made after the accessor call; those before it are reported and
        // leave the count alone.
        int stores_after = 0;
        for (const Path::Store& st : p.stores) {
            if (!st.after_accessor) {
                // The increment runs only for a store after the call, and counts it whatever its
                // width. If an 8-byte store is followed by a 4-byte one, the first is reported for
                // its width and the second as one too many, without its address or value being
                // checked.
                explorer_.report(p, "store outside the stack frame before the accessor call " + st.at);
            } else if (++stores_after > 1) {
                explorer_.report(p, "more than one store outside the stack frame " + st.at);
            } else if (st.bytes != 4) {
                explorer_.report(p, "the errno store is " + std::to_string(st.bytes) + " bytes wide, not 4 " + st.at);
            } else {
                // The address is compared as a symbolic value with what the accessor returned, so
                // it must match for all inputs of the path.
                explorer_.require(p, st.address == *p.errno_address, "store elsewhere than at the errno slot " + st.at);
                // The 64-bit negation comes first, then the cut to bits 31..0: raw
                // 0xffffffffffffffea (-22) must store 22.
                explorer_.require(p, st.value == (explorer_.ctx().bv_val(0, 64) - explorer_.raw()).extract(31, 0),
                                  "the stored error number is not the low 32 bits of -raw " + st.at);
            }
        }
        if (stores_after == 0) explorer_.report(p, "no error number stored" + path);
        // From here on only cost is judged, so without ceilings calls into the section's own code
        // are accepted on this path, while the success path reports them regardless.
        if (!ceilings_) return;
        if (p.instructions > ceilings_->failure_instructions) {
            explorer_.report(p, "failure path: " + std::to_string(p.instructions) + " instructions, ceiling " +
                                    std::to_string(ceilings_->failure_instructions));
        }
        if (p.stack_writes > ceilings_->failure_stack_writes) {
            explorer_.report(p, "failure path: " + std::to_string(p.stack_writes) + " stack writes, ceiling " +
                                    std::to_string(ceilings_->failure_stack_writes));
        }
        for (const std::string& call : p.own_calls) explorer_.report(p, "call into the section's own code " + call);
    }

    Explorer explorer_;
    std::uint64_t last_success_;
    std::optional<PathCeilings> ceilings_;
    Proof proof_;
};

}  // namespace

Proof prove_translation(const RoutineCode& code, const RoutineFacts& facts, std::optional<PathCeilings> ceilings) {
    return TranslationProof(code, facts, ceilings).run();
}

}  // namespace syscall_ret::verify
