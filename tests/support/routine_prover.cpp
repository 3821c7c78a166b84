// The routine's rules, one check each, in the order docs/proof.md's "What is
// proved" lists them. The machine (x86_machine.h) executes; this file decides
// what the code may do with the stack, memory, calls and relocations, and what
// must hold when it returns.
#include "tests/support/routine_prover.h"

#include <elf.h>
#include <z3++.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <deque>
#include <map>
#include <set>

#include "tests/support/hex.h"
#include "tests/support/routine_facts.h"
#include "tests/support/x86_machine.h"

namespace {

using x86::Gpr;

constexpr std::uint64_t kLastSuccess = 0xFFFFFFFFFFFFF000;
constexpr Gpr kCalleeSaved[] = {x86::RBX, x86::RBP, x86::R12, x86::R13, x86::R14, x86::R15};
constexpr Gpr kCallerSaved[] = {x86::RAX, x86::RCX, x86::RDX, x86::RSI, x86::RDI, x86::R8, x86::R9, x86::R10, x86::R11};

// The stack: a signal handler may overwrite anything more than the red zone
// below the stack pointer, and with no stack probes the whole frame must fit
// in the one page below the entry's stack pointer.
constexpr std::int64_t kRedZone = 128;
constexpr std::int64_t kMostFrameBytes = 4096;

// The budget of one proof; every solver query has its own time limit.
constexpr long kMostInstructions = 10'000;  // over all paths
constexpr std::size_t kMostPaths = 64;
constexpr auto kMostTime = std::chrono::seconds(60);
constexpr unsigned kQueryMilliseconds = 2000;

std::string describe(const RoutineCode::Relocation& r) {
    const std::string symbol = r.symbol.empty() ? "a section" : r.symbol;
    return relocation_type_name(r.type) + " against " + symbol + " at +" + hex(r.offset);
}

// One path through the code: the machine's state, what the path has assumed
// of its inputs, the stack below the entry's stack pointer, and what it did.
struct Path {
    std::uint64_t pc;
    x86::State cpu;
    std::vector<z3::expr> conditions{};        // the branch conditions taken
    std::map<std::int64_t, z3::expr> stack{};  // bytes, by offset from the entry's stack pointer
    // A call into the section's own code pushes a return address nothing but
    // the matching ret may touch: by the slot it lies in, the call that pushed it.
    std::map<std::int64_t, std::string> pushed_returns{};
    struct Pending {
        std::uint64_t to;
        std::int64_t slot;
    };
    std::vector<Pending> returns{};
    long instructions = 0;
    long stack_writes = 0;
    int accessor_calls = 0;
    std::vector<std::string> own_calls{};        // calls into the section's own code, where
    std::vector<std::string> memory_accesses{};  // every access but the final ret's, where
    std::optional<z3::expr> errno_address{};     // what the accessor returned
    struct Store {
        z3::expr address;
        unsigned bytes;
        z3::expr value;
        bool after_accessor;
        std::string at;
    };
    std::vector<Store> stores{};  // outside the stack
    bool ended = false;
};

class Prover;

// Memory as one path sees it, with the stack rules applied to every access.
class PathMemory : public x86::Memory {
public:
    PathMemory(Prover& prover, Path& path, const x86::Instruction& insn, bool own_call,
               std::optional<Path::Pending> ret)
        : prover_(prover), path_(path), insn_(insn), own_call_(own_call), ret_(ret) {}
    z3::expr load(const z3::expr& address, unsigned bytes, x86::Access why) override;
    void store(const z3::expr& address, const z3::expr& value, x86::Access why) override;

private:
    bool in_frame(std::int64_t offset, unsigned bytes, const char* what);

    Prover& prover_;
    Path& path_;
    const x86::Instruction& insn_;
    bool own_call_;                     // the instruction calls into the section
    std::optional<Path::Pending> ret_;  // the instruction returns from such a call
};

class Prover {
public:
    Prover(const RoutineCode& code, const std::string& accessor, std::optional<PathFloors> floors)
        : code_(code),
          accessor_(accessor),
          floors_(floors),
          raw_(ctx_.bv_const("raw", 64)),
          rsp0_(ctx_.bv_const("entry_rsp", 64)),
          ret0_(ctx_.bv_const("return_address", 64)),
          machine_(ctx_, ctx_.bv_const("section_address", 64)),
          // The stack pointer is 8 mod 16 on entry (the call pushed the
          // return address onto a 16-byte aligned stack).
          abi_((rsp0_ & ctx_.bv_val(15, 64)) == ctx_.bv_val(8, 64)),
          consumed_(code.relocations.size(), false),
          started_(std::chrono::steady_clock::now()) {
        for (int r = 0; r < x86::kGprs; ++r) {
            entry_.push_back(r == x86::RDI   ? raw_
                             : r == x86::RSP ? rsp0_
                                             : ctx_.bv_const(("entry_" + std::string(x86::kGprNames[r])).c_str(), 64));
        }
    }

    Proof run() {
        Path start{code_.entry,
                   {entry_, ctx_.bool_const("entry_cf"), ctx_.bool_const("entry_zf"), ctx_.bool_const("entry_sf"),
                    ctx_.bool_const("entry_of")}};
        write_stack(start, 0, ret0_);
        std::deque<Path> work{start};
        while (!work.empty() && !exhausted_) {
            Path p = std::move(work.front());
            work.pop_front();
            while (!p.ended && !exhausted_) step(p, work);
        }
        check_unused_relocations();
        return proof_;
    }

    // --- reporting: every broken rule one way, with an input that shows it ---

    // Reports `rule` on the path, with an input that takes it.
    void report(Path& p, const std::string& rule) {
        std::string message = rule;
        if (const auto input = counterexample(p, ctx_.bool_val(false), false)) {
            message += ", on the path of raw " + hex(*input);
        }
        proof_.violations.push_back(message);
    }

    // Reports `rule` and follows the path no further.
    void fail(Path& p, const std::string& rule) {
        report(p, rule);
        p.ended = true;
    }

    // Proves `claim` on the path, or reports the rule with an input that breaks it.
    void require(Path& p, const z3::expr& claim, const std::string& rule) {
        if (const auto input = counterexample(p, claim, true)) {
            proof_.violations.push_back(rule + ", for raw " + hex(*input));
        }
    }

    std::string where(const x86::Instruction& insn) const {
        return "at +" + hex(insn.address) + " (" + insn.text + ")";
    }

    // --- the stack ---

    // The offset of an address from the entry's stack pointer, when it is a
    // known one.
    std::optional<std::int64_t> stack_offset(const z3::expr& address) {
        const z3::expr d = (address - rsp0_).simplify();
        if (!d.is_numeral()) return std::nullopt;
        return static_cast<std::int64_t>(d.get_numeral_uint64());
    }

    void write_stack(Path& p, std::int64_t offset, const z3::expr& value) {
        const unsigned bytes = value.get_sort().bv_size() / 8;
        for (unsigned i = 0; i < bytes; ++i) {
            p.stack.insert_or_assign(offset + i, value.extract(8 * i + 7, 8 * i).simplify());
        }
    }

    z3::expr read_stack(Path& p, std::int64_t offset, unsigned bytes) {
        std::optional<z3::expr> value;
        for (unsigned i = 0; i < bytes; ++i) {
            const auto it = p.stack.find(offset + static_cast<std::int64_t>(i));
            const z3::expr byte = it != p.stack.end() ? it->second : machine_.fresh("unknown_stack", 8);
            value = value ? z3::concat(byte, *value) : byte;
        }
        return value->simplify();
    }

    // Everything below `offset` is gone: a signal handler or a callee may
    // have overwritten it.
    static void forget_below(Path& p, std::int64_t offset) {
        p.stack.erase(p.stack.begin(), p.stack.lower_bound(offset));
        p.pushed_returns.erase(p.pushed_returns.begin(), p.pushed_returns.lower_bound(offset));
    }

    // --- one instruction ---

    void step(Path& p, std::deque<Path>& work) {
        if (std::chrono::steady_clock::now() - started_ > kMostTime) {
            exhaust("more than " + std::to_string(kMostTime.count()) + " s");
            return;
        }
        if (++instructions_ > kMostInstructions) {
            exhaust("more than " + std::to_string(kMostInstructions) + " instructions");
            return;
        }
        std::string error;
        const std::optional<x86::Instruction> decoded = decoder_.decode(code_.bytes, p.pc, error);
        if (!decoded) {
            fail(p, p.pc >= code_.bytes.size() ? "runs off the end of the section at +" + hex(p.pc) : error);
            return;
        }
        const x86::Instruction& insn = *decoded;
        ++p.instructions;
        p.pc = insn.next();

        const std::optional<bool> accessor_call = relocations_of(p, insn);
        if (!accessor_call) return;
        const bool own_call = insn.id == X86_INS_CALL && !*accessor_call;
        std::optional<Path::Pending> ret;
        if (insn.id == X86_INS_RET && !p.returns.empty()) ret = p.returns.back();

        PathMemory memory(*this, p, insn, own_call, ret);
        const x86::Flow flow = machine_.step(p.cpu, insn, memory);
        if (p.ended) return;

        switch (flow.kind) {
            case x86::Flow::next: break;
            case x86::Flow::jump:
                if (!inside(p, flow.target, insn)) return;
                p.pc = flow.target;
                break;
            case x86::Flow::branch: {
                if (!inside(p, flow.target, insn)) return;
                const std::optional<bool> taken = feasible(p, *flow.condition, insn);
                const std::optional<bool> not_taken = taken ? feasible(p, !*flow.condition, insn) : std::nullopt;
                if (!not_taken) return;
                if (*taken && *not_taken) {
                    if (++paths_ > kMostPaths) {
                        exhaust("more than " + std::to_string(kMostPaths) + " paths");
                        return;
                    }
                    Path other = p;
                    other.conditions.push_back(*flow.condition);
                    other.pc = flow.target;
                    work.push_back(std::move(other));
                    p.conditions.push_back(!*flow.condition);
                } else if (*taken) {
                    p.pc = flow.target;
                }
                break;
            }
            case x86::Flow::call:
                if (*accessor_call) {
                    call_accessor(p, insn);
                } else {
                    if (!inside(p, flow.target, insn)) return;
                    p.own_calls.push_back(where(insn));
                    p.pc = flow.target;
                }
                break;
            case x86::Flow::ret:
                if (!ret) {
                    finish(p, *flow.return_address, insn);
                    return;
                }
                p.returns.pop_back();
                p.pushed_returns.erase(ret->slot);
                p.pc = ret->to;
                break;
        }
        check_stack_pointer(p, insn);
    }

    // After every instruction but the final ret: the stack pointer is a known
    // offset, never above its entry value (a signal frame would overwrite the
    // return address) and never more than a page below it; what lies beyond
    // the red zone is forgotten.
    void check_stack_pointer(Path& p, const x86::Instruction& insn) {
        const auto rsp = stack_offset(p.cpu.regs[x86::RSP]);
        if (!rsp) {
            fail(p, "stack pointer no known offset from its entry value after +" + hex(insn.address) + " (" +
                        insn.text + ")");
        } else if (*rsp > 0) {
            fail(p, "stack pointer above its entry value after +" + hex(insn.address) + " (" + insn.text + ")");
        } else if (*rsp < -kMostFrameBytes) {
            fail(p, "frame larger than " + std::to_string(kMostFrameBytes) + " bytes (no stack probes) after +" +
                        hex(insn.address) + " (" + insn.text + ")");
        } else {
            forget_below(p, *rsp - kRedZone);
        }
    }

    bool inside(Path& p, std::uint64_t target, const x86::Instruction& insn) {
        if (target < code_.bytes.size()) return true;
        fail(p, "jump outside the section " + where(insn));
        return false;
    }

    // --- relocations: exactly those of calls of the accessor ---

    bool accessor_relocation(const RoutineCode::Relocation& r) const {
        return (r.type == R_X86_64_PLT32 || r.type == R_X86_64_PC32) && r.addend == -4 && !r.symbol_defined &&
               r.symbol_type != STT_SECTION && r.symbol == accessor_;
    }

    // Whether `insn` is a call of the accessor, by the relocations on its
    // bytes; none, with the path ended, for a relocation it may not carry.
    std::optional<bool> relocations_of(Path& p, const x86::Instruction& insn) {
        bool accessor = false;
        for (std::size_t i = 0; i < code_.relocations.size(); ++i) {
            const RoutineCode::Relocation& r = code_.relocations[i];
            const std::uint64_t field = r.type == R_X86_64_64 ? 8 : 4;
            if (r.offset + field <= insn.address || r.offset >= insn.next()) continue;
            consumed_[i] = true;
            const cs_x86_encoding& encoding = insn.detail.encoding;
            const bool displacement = encoding.imm_size == 4 && r.offset == insn.address + encoding.imm_offset;
            const bool jump = insn.id == X86_INS_JMP || (insn.id != X86_INS_CALL && insn.form.rfind("j", 0) == 0);
            if (insn.id == X86_INS_CALL && displacement && accessor_relocation(r)) {
                accessor = true;
            } else if (jump && displacement) {
                fail(p, "jump leaves the section for " + r.symbol + " " + where(insn));
            } else if (insn.id == X86_INS_CALL && displacement && r.symbol == accessor_) {
                fail(p, "the call of " + accessor_ + " " + where(insn) + " is relocated by " + describe(r) +
                            " (addend " + std::to_string(r.addend) + "), not " + relocation_type_name(R_X86_64_PLT32) +
                            " or " + relocation_type_name(R_X86_64_PC32) +
                            " with addend -4 against the undefined symbol");
            } else if (insn.id == X86_INS_CALL && displacement) {
                fail(p, "call of " + (r.symbol.empty() ? "a section" : r.symbol) + " " + where(insn));
            } else {
                fail(p, describe(r) + " patches the instruction " + where(insn) +
                            ": only the displacement of a call of " + accessor_ + " may be relocated");
            }
            if (p.ended) return std::nullopt;
        }
        return accessor;
    }

    void check_unused_relocations() {
        for (std::size_t i = 0; i < code_.relocations.size(); ++i) {
            if (!consumed_[i]) {
                proof_.violations.push_back(describe(code_.relocations[i]) + " patches no instruction the code runs");
            }
        }
    }

    // --- the accessor ---

    // The call has pushed its return address. The accessor returns the
    // slot's address and may change every caller-saved register, the flags
    // and the stack below the stack pointer, and pops the return address.
    void call_accessor(Path& p, const x86::Instruction& insn) {
        const z3::expr at_call = (p.cpu.regs[x86::RSP] + ctx_.bv_val(8, 64)).simplify();
        const auto offset = stack_offset(at_call);
        // At the call the stack pointer must be 16-byte aligned: entry - 8 - 16k.
        if (!offset || ((*offset % 16) + 16) % 16 != 8) {
            report(p, "stack not 16-byte aligned at the call of " + accessor_ + " " + where(insn) +
                          (offset ? ", " + std::to_string(-*offset) + " bytes below the entry's stack pointer" : ""));
        }
        ++p.accessor_calls;
        const z3::expr slot = machine_.fresh("errno_address", 64);
        for (const Gpr r : kCallerSaved) {
            p.cpu.regs[r] = machine_.fresh(std::string("after_call_") + x86::kGprNames[r], 64);
        }
        p.cpu.regs[x86::RAX] = slot;
        p.cpu.regs[x86::RSP] = at_call;
        p.errno_address = slot;
        p.cpu.cf = machine_.fresh_flag("cf");
        p.cpu.zf = machine_.fresh_flag("zf");
        p.cpu.sf = machine_.fresh_flag("sf");
        p.cpu.of = machine_.fresh_flag("of");
        if (offset) forget_below(p, *offset);
    }

    // --- the rules of a whole path, when it returns to the caller ---

    void finish(Path& p, const z3::expr& return_address, const x86::Instruction& insn) {
        p.ended = true;
        const bool failure = p.accessor_calls > 0;
        const z3::expr success_input = z3::ule(raw_, ctx_.bv_val(kLastSuccess, 64));
        const std::string path = ", on the path that returns " + where(insn);

        require(p, return_address == ret0_, "returns elsewhere than to its caller" + path);
        const auto rsp = stack_offset(p.cpu.regs[x86::RSP]);
        if (!rsp || *rsp != 8) report(p, "stack pointer not 8 above its entry value at the return" + path);
        for (const Gpr r : kCalleeSaved) {
            require(p, p.cpu.regs[r] == entry_[r],
                    std::string("callee-saved ") + x86::kGprNames[r] + " changed" + path);
        }
        require(p, p.cpu.regs[x86::RAX] == z3::ite(success_input, raw_, ctx_.bv_val(~std::uint64_t{0}, 64)),
                "rax is not the translated result" + path);
        if (failure)
            check_failure_path(p, success_input, path);
        else
            check_success_path(p, success_input, path);
        proof_.paths.push_back({failure, p.instructions, p.stack_writes, inputs_of(p)});
    }

    void check_success_path(Path& p, const z3::expr& success_input, const std::string& path) {
        require(p, success_input, "no error number stored for a raw result in the error range" + path);
        for (const std::string& call : p.own_calls) report(p, "call on the success path " + call);
        for (const Path::Store& st : p.stores) report(p, "store outside the stack frame on the success path " + st.at);
        if (!floors_) return;
        if (p.instructions > floors_->success_instructions) {
            report(p, "success path: " + std::to_string(p.instructions) + " instructions, floor " +
                          std::to_string(floors_->success_instructions));
        }
        for (const std::string& access : p.memory_accesses) {
            report(p, "success path: memory access " + access + ", floor: none but the return address");
        }
    }

    void check_failure_path(Path& p, const z3::expr& success_input, const std::string& path) {
        require(p, !success_input, "the accessor is called for a successful raw result" + path);
        if (p.accessor_calls != 1) {
            report(p, accessor_ + " called " + std::to_string(p.accessor_calls) + " times" + path);
        }
        int stores_after = 0;
        for (const Path::Store& st : p.stores) {
            if (!st.after_accessor) {
                report(p, "store outside the stack frame before the accessor call " + st.at);
            } else if (++stores_after > 1) {
                report(p, "more than one store outside the stack frame " + st.at);
            } else if (st.bytes != 4) {
                report(p, "the errno store is " + std::to_string(st.bytes) + " bytes wide, not 4 " + st.at);
            } else {
                require(p, st.address == *p.errno_address, "store elsewhere than at the errno slot " + st.at);
                require(p, st.value == (ctx_.bv_val(0, 64) - raw_).extract(31, 0),
                        "the stored error number is not the low 32 bits of -raw " + st.at);
            }
        }
        if (stores_after == 0) report(p, "no error number stored" + path);
        if (!floors_) return;
        if (p.instructions > floors_->failure_instructions) {
            report(p, "failure path: " + std::to_string(p.instructions) + " instructions, floor " +
                          std::to_string(floors_->failure_instructions));
        }
        if (p.stack_writes > floors_->failure_stack_writes) {
            report(p, "failure path: " + std::to_string(p.stack_writes) + " stack writes, floor " +
                          std::to_string(floors_->failure_stack_writes));
        }
        for (const std::string& call : p.own_calls) report(p, "call into the section's own code " + call);
    }

    // --- the solver: every query limited in time; giving up fails the proof ---

    z3::check_result decide(z3::solver& solver) {
        z3::params limits(ctx_);
        limits.set("timeout", kQueryMilliseconds);
        solver.set(limits);
        return solver.check();
    }

    z3::expr assumptions(const Path& p) {
        z3::expr all = abi_;
        for (const z3::expr& c : p.conditions) all = all && c;
        return all;
    }

    // An input for which the path is taken and `claim` is false; none when
    // the claim holds for every input of the path. When the solver gives up,
    // a claim to prove is a violation of its own; a witness is left out.
    std::optional<std::uint64_t> counterexample(Path& p, const z3::expr& claim, bool proving) {
        z3::solver solver(ctx_, "QF_BV");
        solver.add(assumptions(p));
        solver.add(!claim);
        const z3::check_result result = decide(solver);
        if (result == z3::unknown && proving) {
            proof_.violations.push_back("the solver gave up (" + solver.reason_unknown() + ") on a claim at +" +
                                        hex(p.pc) + ": proof not complete");
        }
        if (result != z3::sat) return std::nullopt;
        return solver.get_model().eval(raw_, true).get_numeral_uint64();
    }

    // Whether the path can go on under `condition`; none, with the path
    // ended, when the solver gives up: no branch is dropped unproved.
    std::optional<bool> feasible(Path& p, const z3::expr& condition, const x86::Instruction& insn) {
        z3::solver solver(ctx_, "QF_BV");
        solver.add(assumptions(p));
        solver.add(condition);
        const z3::check_result result = decide(solver);
        if (result == z3::unknown) {
            fail(p, "the solver gave up (" + solver.reason_unknown() + ") on the branch " + where(insn) +
                        ": proof not complete");
            return std::nullopt;
        }
        return result == z3::sat;
    }

    // The raw results that take the path, as their smallest and largest.
    std::string inputs_of(Path& p) {
        std::uint64_t bounds[2];
        for (int i = 0; i < 2; ++i) {
            z3::optimize opt(ctx_);
            z3::params limits(ctx_);
            limits.set("timeout", kQueryMilliseconds);
            opt.set(limits);
            opt.add(assumptions(p));
            if (i == 0)
                opt.minimize(raw_);
            else
                opt.maximize(raw_);
            const z3::check_result result = opt.check();
            if (result == z3::unknown) {
                proof_.violations.push_back("the solver gave up on the inputs of a path: proof not complete");
                return "unknown inputs";
            }
            if (result != z3::sat) return "no input";
            bounds[i] = opt.get_model().eval(raw_, true).get_numeral_uint64();
        }
        return "raw " + hex(bounds[0]) + " to " + hex(bounds[1]);
    }

    void exhaust(const std::string& what) {
        exhausted_ = true;
        proof_.violations.push_back("proof budget exhausted: " + what + "; proof not complete");
    }

    z3::context ctx_;
    const RoutineCode& code_;
    std::string accessor_;
    std::optional<PathFloors> floors_;
    z3::expr raw_, rsp0_, ret0_;
    x86::Machine machine_;
    x86::Decoder decoder_;
    z3::expr abi_;
    std::vector<z3::expr> entry_;
    std::vector<bool> consumed_;  // relocations an instruction of the code carries
    std::chrono::steady_clock::time_point started_;
    long instructions_ = 0;
    std::size_t paths_ = 1;
    bool exhausted_ = false;
    Proof proof_;

    friend class PathMemory;
};

// A stack access must lie in the frame the path has allocated, between the
// stack pointer and the return address, or in the red zone below it, and
// within the page below the entry's stack pointer.
bool PathMemory::in_frame(std::int64_t offset, unsigned bytes, const char* what) {
    const auto rsp = prover_.stack_offset(path_.cpu.regs[x86::RSP]);
    const std::string at = prover_.where(insn_);
    if (!rsp) {
        prover_.fail(path_,
                     std::string(what) + " through a stack pointer that is no known offset from its entry value " + at);
    } else if (offset > -static_cast<std::int64_t>(bytes)) {
        prover_.fail(path_, std::string(what) + " at or above the return address " + at);
    } else if (offset < *rsp - kRedZone) {
        prover_.fail(path_, std::string(what) + " more than " + std::to_string(kRedZone) +
                                " bytes below the stack pointer, where a signal handler may write, " + at);
    } else if (offset < -kMostFrameBytes) {
        prover_.fail(path_, std::string(what) + " more than " + std::to_string(kMostFrameBytes) +
                                " bytes below the entry's stack pointer (no stack probes) " + at);
    }
    if (path_.ended) return false;
    // The return address a call into the section pushed: only its ret reads it.
    for (auto it = path_.pushed_returns.lower_bound(offset - 7);
         it != path_.pushed_returns.end() && it->first < offset + static_cast<std::int64_t>(bytes); ++it) {
        if (ret_ && it->first == ret_->slot && offset == ret_->slot && bytes == 8) continue;
        prover_.fail(path_, std::string(what) + (std::string(what) == "load" ? " of" : " over") +
                                " the return address pushed by the call " + it->second + " " + at);
        return false;
    }
    path_.memory_accesses.push_back(at);
    return true;
}

z3::expr PathMemory::load(const z3::expr& address, unsigned bytes, x86::Access why) {
    const auto offset = prover_.stack_offset(address);
    if (!offset) {
        if (path_.errno_address && prover_.counterexample(path_, address != *path_.errno_address, false)) {
            prover_.fail(path_, "load of the errno slot " + prover_.where(insn_));
        } else {
            prover_.fail(path_, "load outside the stack frame " + prover_.where(insn_));
        }
        return prover_.machine_.fresh("outside", bytes * 8);
    }
    if (why == x86::Access::ret) {
        // The final ret reads the caller's return address, the one access of
        // the success path; a ret from a call into the section reads what
        // that call pushed, and nothing else.
        if (!ret_ && *offset == 0) return prover_.read_stack(path_, 0, 8);
        if (ret_ && (*offset != ret_->slot || path_.pushed_returns.count(ret_->slot) == 0)) {
            prover_.fail(path_, "returns elsewhere than after the call inside the section " + prover_.where(insn_));
            return prover_.machine_.fresh("outside", 64);
        }
    }
    if (!in_frame(*offset, bytes, "load")) return prover_.machine_.fresh("outside", bytes * 8);
    return prover_.read_stack(path_, *offset, bytes);
}

void PathMemory::store(const z3::expr& address, const z3::expr& value, x86::Access why) {
    const unsigned bytes = value.get_sort().bv_size() / 8;
    const auto offset = prover_.stack_offset(address);
    if (!offset) {
        path_.stores.push_back({address, bytes, value, path_.accessor_calls > 0, prover_.where(insn_)});
        return;
    }
    if (!in_frame(*offset, bytes, "store")) return;
    ++path_.stack_writes;
    prover_.write_stack(path_, *offset, value);
    if (why == x86::Access::call && own_call_) {
        path_.pushed_returns[*offset] = prover_.where(insn_);
        path_.returns.push_back({insn_.next(), *offset});
    }
}

// GCC's .comment entry starts "GCC: ", clang's holds "clang version".
enum class Compiler { gcc, clang };

std::optional<Compiler> compiler_of(const ElfView& elf, std::string& error) {
    const ElfSection* comment = elf.section_named(".comment");
    if (comment == nullptr) {
        error = "no .comment section names the compiler";
        return std::nullopt;
    }
    std::set<Compiler> found;
    const std::string text(comment->bytes.begin(), comment->bytes.end());
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t end = std::min(text.find('\0', at), text.size());
        const std::string entry = text.substr(at, end - at);
        if (entry.rfind("GCC: ", 0) == 0) found.insert(Compiler::gcc);
        if (entry.find("clang version") != std::string::npos) found.insert(Compiler::clang);
        at = end + 1;
    }
    if (found.size() != 1) {
        error = "the .comment section names " + std::string(found.empty() ? "no compiler" : "both compilers") +
                " the floors are known for: \"" + text + "\"";
        return std::nullopt;
    }
    return *found.begin();
}

}  // namespace

RoutineCode routine_code(const ElfView& elf, const std::string& section, const std::string& entry, std::string& error) {
    RoutineCode code;
    const ElfSection* text = nullptr;
    int sections = 0;
    for (const ElfSection& s : elf.sections) {
        if (s.name != section) continue;
        ++sections;
        text = &s;
    }
    if (sections != 1) {
        error = std::to_string(sections) + " sections named " + section + ", not one";
        return code;
    }
    bool grouped = (text->flags & SHF_GROUP) != 0;
    for (const ElfSection& g : elf.sections) {
        if (g.type != SHT_GROUP) continue;
        for (std::size_t at = 4; at + 4 <= g.bytes.size(); at += 4) {
            std::uint32_t member = 0;
            std::memcpy(&member, &g.bytes[at], 4);
            if (member == text->index) grouped = true;
        }
    }
    if (grouped) {
        error = section + " is in a section group (COMDAT): the linker may keep another object's copy";
        return code;
    }
    code.bytes = text->bytes;

    int named = 0;
    for (const ElfSymbol& s : elf.symbols) named += s.table == ".symtab" && s.name == entry ? 1 : 0;
    if (named != 1) {
        error = std::to_string(named) + " symbols named " + entry + " in the object, not one";
        return code;
    }
    for (const ElfSymbol& s : elf.symbols) {
        if (s.table != ".symtab") continue;
        if (s.name == entry) {
            if (s.section_index != text->index || s.type != STT_FUNC) {
                error = "a symbol " + entry + " outside " + section + " or not a function";
            } else if (s.bind != STB_GLOBAL || s.visibility != STV_HIDDEN) {
                error = entry + " is not global and hidden";
            }
            code.entry = s.value;
        } else if (s.section_index == text->index && s.type != STT_SECTION) {
            // A helper the routine reaches must be the one the linker binds.
            if (s.bind == STB_WEAK) {
                error = "helper " + s.name + " in " + section + " is weak";
            } else if (s.bind != STB_LOCAL && s.visibility != STV_HIDDEN) {
                error = "helper " + s.name + " in " + section + " is visible outside the linked module";
            }
        }
        if (!error.empty()) return code;
    }
    for (const ElfRelocation& r : elf.relocations) {
        if (r.target_section != text->index) continue;
        const ElfSymbol* symbol = elf.symbol_of(r);
        code.relocations.push_back({r.offset, r.type, r.addend, symbol != nullptr ? symbol->name : "",
                                    symbol != nullptr ? symbol->type : STT_NOTYPE,
                                    symbol == nullptr || symbol->section_index != SHN_UNDEF});
    }
    return code;
}

std::optional<PathFloors> promised_floors(const ElfView& elf, std::string& error) {
    const std::optional<Compiler> compiler = compiler_of(elf, error);
    if (!compiler) return std::nullopt;
    const long entry = (elf.x86_features & GNU_PROPERTY_X86_FEATURE_1_IBT) != 0 ? 1 : 0;
    return PathFloors{
        routine::kSuccessInstructions + entry,
        (*compiler == Compiler::gcc ? routine::kGccFailureInstructions : routine::kClangFailureInstructions) + entry,
        routine::kFailureStackWrites};
}

Proof prove_routine(const RoutineCode& code, const std::string& accessor, std::optional<PathFloors> floors) {
    Prover prover(code, accessor, floors);
    return prover.run();
}
