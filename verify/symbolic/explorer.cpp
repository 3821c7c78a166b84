// SPDX-License-Identifier: MIT
#include "verify/symbolic/explorer.h"

#include <elf.h>

#include <mutex>

#include "verify/elf/elf_names.h"
#include "verify/report/hex.h"
#include "verify/report/work.h"
#include "verify/x86/abi.h"

namespace syscall_ret::verify {

namespace {

using x86::kRedZone;

// The stack: a signal handler may overwrite anything more than the red zone
// below the stack pointer, and with no stack probes the whole frame must fit
// in the one page below the entry's stack pointer.
constexpr std::int64_t kMostFrameBytes = 4096;

// The budget of the exploration; every solver query also has its own limits
// (z3's of its work, cvc5's of time).
constexpr long kMostInstructions = 10'000;  // over all paths
constexpr std::size_t kMostPaths = 64;
constexpr auto kMostTime = std::chrono::seconds(5);

std::string describe(const RoutineCode::Relocation& r) {
    const std::string symbol = r.symbol.empty() ? "a section" : r.symbol;
    return relocation_type_name(r.type) + " against " + symbol + " at +" + hex(r.offset);
}

}  // namespace

// Memory as one path sees it, with the stack rules applied to every access.
class PathMemory : public x86::Memory {
public:
    PathMemory(Explorer& explorer, Path& path, const x86::Instruction& insn, bool own_call,
               std::optional<Path::Pending> ret)
        : explorer_(explorer), path_(path), insn_(insn), own_call_(own_call), ret_(ret) {}
    z3::expr load(const z3::expr& address, unsigned bytes, x86::Access why) override;
    void store(const z3::expr& address, const z3::expr& value, x86::Access why) override;

private:
    bool in_frame(std::int64_t offset, unsigned bytes, const char* what);

    Explorer& explorer_;
    Path& path_;
    const x86::Instruction& insn_;
    bool own_call_;                     // the instruction calls into the section
    std::optional<Path::Pending> ret_;  // the instruction returns from such a call
};

Explorer::KeptContext::~KeptContext() {
    static std::mutex kept;
    static z3::context* left = nullptr;  // by the latest exploration to end, of any thread
    z3::context* earlier = ctx;
    {
        const std::lock_guard<std::mutex> lock(kept);
        std::swap(earlier, left);
    }
    delete earlier;
}

Explorer::Explorer(const RoutineCode& code, const std::string& accessor, const Opinions& opinions)
    : ctx_(*kept_.ctx),
      code_(code),
      accessor_(accessor),
      raw_(ctx_.bv_const("raw", 64)),
      rsp0_(ctx_.bv_const("entry_rsp", 64)),
      ret0_(ctx_.bv_const("return_address", 64)),
      machine_(ctx_, ctx_.bv_const("section_address", 64)),
      // The stack pointer is 8 above a multiple of 16 on entry (the call
      // pushed the return address onto an aligned stack).
      own_decoder_(opinions.decoder()),
      decoder_(*own_decoder_),
      own_solver_(opinions.solver(
          ctx_, (rsp0_ & ctx_.bv_val(x86::kCallAlignment - 1, 64)) == ctx_.bv_val(x86::kCallAlignment - 8, 64), raw_,
          std::chrono::steady_clock::now() + kMostTime)),
      solver_(*own_solver_),
      consumed_(code.relocations.size(), false) {
    for (unsigned r = 0; r < x86::kRegisterCount; ++r) {
        entry_.push_back(r == x86::kRdi ? raw_
                         : r == x86::kRsp
                             ? rsp0_
                             : ctx_.bv_const(("entry_" + std::string(x86::kRegisterNames[r])).c_str(), 64));
    }
}

std::vector<Violation> Explorer::run(const std::vector<Observer*>& observers) {
    ++work_done().explorations;
    observers_ = observers;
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
    const std::vector<Violation>& disagreements = solver_.disagreements();
    violations_.insert(violations_.end(), disagreements.begin(), disagreements.end());
    return std::move(violations_);
}

// The calling convention of a path that returns to the caller; then the
// rules of what it computed.
void Explorer::finish(Path& p, const z3::expr& return_address, const x86::Instruction& insn) {
    p.ended = true;
    deferred_.emplace();
    const std::string path = ", on the path that returns " + where(insn);
    require(p, return_address == ret0_, Rule::returns_to_caller, "returns elsewhere than to its caller" + path, &insn);
    const auto rsp = stack_offset(p.cpu.regs[x86::kRsp]);
    if (!rsp || *rsp != 8) {
        report(p, Rule::returns_to_caller, "stack pointer not 8 above its entry value at the return" + path, &insn);
    }
    for (const x86::Register r : x86::kCalleeSaved) {
        require(p, p.cpu.regs[r] == entry_[r], Rule::callee_saved,
                std::string("callee-saved ") + x86::kRegisterNames[r] + " changed" + path, &insn);
    }
    for (Observer* o : observers_) o->returned(p, insn);
    std::vector<Claim> claims = std::move(*deferred_);
    deferred_.reset();
    settle(p, std::move(claims));
    for (Observer* o : observers_) o->settled(p);
}

// The claims of a returned path and the bounds z3 finds of its inputs,
// asked as one query: when both solvers find that they all hold, none is
// asked again; else, or when z3 found no bounds, each claim is asked alone,
// as it was made, and what it finds takes the place among the violations it
// would have had, and cvc5 is asked alone for an input beyond the bounds.
void Explorer::settle(Path& p, std::vector<Claim> claims) {
    const InputRange bounds = solver_.bounds(p.conditions);
    if (bounds.kind != InputRange::unknown) {
        z3::expr_vector all(ctx_);
        for (const Claim& c : claims) all.push_back(c.claim);
        all.push_back(solver_.within(bounds));
        if (solver_.ask(p.conditions, !z3::mk_and(all)).result == z3::unsat) {
            p.inputs = bounds;
            return;
        }
    }
    std::vector<std::vector<Violation>> found;
    for (const Claim& c : claims) {
        const std::size_t before = violations_.size();
        require(p, c.claim, c.rule, c.what, c.insn);
        found.emplace_back(std::make_move_iterator(violations_.begin() + static_cast<std::ptrdiff_t>(before)),
                           std::make_move_iterator(violations_.end()));
        violations_.resize(before);
    }
    for (std::size_t i = claims.size(); i-- > 0;) {
        violations_.insert(violations_.begin() + static_cast<std::ptrdiff_t>(claims[i].position),
                           std::make_move_iterator(found[i].begin()), std::make_move_iterator(found[i].end()));
    }
    p.inputs = solver_.confirm(p.conditions, bounds);
    if (p.inputs.kind == InputRange::unknown) {
        violations_.push_back({Rule::complete, "the solver gave up on the inputs of a path: proof not complete"});
    }
}

// --- reporting: every broken rule one way, with an input that shows it ---

void Explorer::report(Path& p, Rule rule, const std::string& what, const x86::Instruction* insn) {
    Violation v{rule, what};
    if (insn != nullptr) v.at = insn->address;
    v.input = counterexample(p, ctx_.bool_val(false), false);
    violations_.push_back(std::move(v));
}

// Reports the rule and follows the path no further.
void Explorer::fail(Path& p, Rule rule, const std::string& what, const x86::Instruction* insn) {
    report(p, rule, what, insn);
    p.ended = true;
}

void Explorer::require(Path& p, const z3::expr& claim, Rule rule, const std::string& what,
                       const x86::Instruction* insn) {
    if (deferred_) {
        deferred_->push_back({claim, rule, what, insn, violations_.size()});
        return;
    }
    if (const auto input = counterexample(p, claim, true)) {
        Violation v{rule, what};
        if (insn != nullptr) v.at = insn->address;
        v.input = input;
        v.shows = Violation::Shows::claim;
        violations_.push_back(std::move(v));
    }
}

std::string Explorer::where(const x86::Instruction& insn) const {
    return "at +" + hex(insn.address) + " (" + insn.text + ")";
}

// --- the stack ---

// The offset of an address from the entry's stack pointer, when it is a
// known one.
std::optional<std::int64_t> Explorer::stack_offset(const z3::expr& address) const {
    // At once the forms the machine's steps leave: the entry's stack
    // pointer, and it plus a constant.
    if (z3::eq(address, rsp0_)) return 0;
    if (address.is_app() && address.decl().decl_kind() == Z3_OP_BADD && address.num_args() == 2) {
        for (unsigned i = 0; i < 2; ++i) {
            std::uint64_t offset = 0;
            if (z3::eq(address.arg(1 - i), rsp0_) && address.arg(i).is_numeral_u64(offset)) {
                return static_cast<std::int64_t>(offset);
            }
        }
    }
    const z3::expr d = (address - rsp0_).simplify();
    if (!d.is_numeral()) return std::nullopt;
    return static_cast<std::int64_t>(d.get_numeral_uint64());
}

void Explorer::write_stack(Path& p, std::int64_t offset, const z3::expr& value) {
    const unsigned bytes = value.get_sort().bv_size() / 8;
    for (unsigned i = 0; i < bytes; ++i) {
        p.stack.insert_or_assign(offset + i, value.extract(8 * i + 7, 8 * i).simplify());
    }
}

z3::expr Explorer::read_stack(Path& p, std::int64_t offset, unsigned bytes) {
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
void Explorer::forget_below(Path& p, std::int64_t offset) {
    p.stack.erase(p.stack.begin(), p.stack.lower_bound(offset));
    p.pushed_returns.erase(p.pushed_returns.begin(), p.pushed_returns.lower_bound(offset));
}

// --- one instruction ---

void Explorer::step(Path& p, std::deque<Path>& work) {
    if (solver_.expired()) {
        exhaust("more than " + std::to_string(kMostTime.count()) + " s");
        return;
    }
    ++work_done().instructions;
    if (++instructions_ > kMostInstructions) {
        exhaust("more than " + std::to_string(kMostInstructions) + " instructions");
        return;
    }
    if (!code_.runs(p.pc) && p.pc < code_.bytes.size()) {
        Violation v{Rule::accepted_code, "runs out of the routine at +" + hex(p.pc) + ", into other code", p.pc};
        v.input = counterexample(p, ctx_.bool_val(false), false);
        violations_.push_back(std::move(v));
        p.ended = true;
        return;
    }
    std::string error;
    Rule broken = Rule::accepted_code;
    const std::optional<x86::Instruction> decoded = decoder_.decode(code_.bytes, p.pc, error, &broken);
    if (!decoded) {
        Violation v{broken, p.pc >= code_.bytes.size() ? "runs off the end of the section at +" + hex(p.pc) : error,
                    p.pc};
        v.input = counterexample(p, ctx_.bool_val(false), false);
        violations_.push_back(std::move(v));
        p.ended = true;
        return;
    }
    const x86::Instruction& insn = *decoded;
    p.run.insert({p.own_calls.size(), p.pc});
    for (Observer* o : observers_) o->step(p, insn);
    ++p.instructions;
    p.pc = insn.next();

    std::optional<bool> accessor_call = relocations_of(p, insn);
    if (!accessor_call) return;
    // Linked, a direct call of the module's own definition is the accessor's.
    if (insn.operation == x86::Operation::call && code_.accessor_entry && insn.immediate_size == 4 &&
        static_cast<std::uint64_t>(insn.operands[0].value) == *code_.accessor_entry) {
        accessor_call = true;
    }
    const bool own_call = insn.operation == x86::Operation::call && !*accessor_call;
    std::optional<Path::Pending> ret;
    if (insn.operation == x86::Operation::ret && !p.returns.empty()) ret = p.returns.back();

    PathMemory memory(*this, p, insn, own_call, ret);
    const x86::Flow flow = machine_.step(p.cpu, insn, memory);
    if (p.ended) return;

    switch (flow.kind) {
        case x86::Flow::next: break;
        case x86::Flow::jump:
            if (!inside(p, flow.target, insn) || loops_back(p, flow.target, insn)) return;
            p.pc = flow.target;
            break;
        case x86::Flow::branch: {
            if (!inside(p, flow.target, insn) || loops_back(p, flow.target, insn)) return;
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
void Explorer::check_stack_pointer(Path& p, const x86::Instruction& insn) {
    const auto rsp = stack_offset(p.cpu.regs[x86::kRsp]);
    if (!rsp) {
        fail(p, Rule::stack_frame,
             "stack pointer no known offset from its entry value after +" + hex(insn.address) + " (" + insn.text + ")",
             &insn);
    } else if (*rsp > 0) {
        fail(p, Rule::stack_frame,
             "stack pointer above its entry value after +" + hex(insn.address) + " (" + insn.text + ")", &insn);
    } else if (*rsp < -kMostFrameBytes) {
        fail(p, Rule::stack_frame,
             "frame larger than " + std::to_string(kMostFrameBytes) + " bytes (no stack probes) after +" +
                 hex(insn.address) + " (" + insn.text + ")",
             &insn);
    } else {
        forget_below(p, *rsp - kRedZone);
    }
}

// A jump to an instruction the path ran since its last call into the
// section's own code: a loop, which no form of the routine has. The path is
// not followed further, and the proof not complete.
bool Explorer::loops_back(Path& p, std::uint64_t target, const x86::Instruction& insn) {
    if (p.run.count({p.own_calls.size(), target}) == 0) return false;
    fail(p, Rule::complete, "jumps back to +" + hex(target) + " " + where(insn) + ", a loop; proof not complete",
         &insn);
    return true;
}

bool Explorer::inside(Path& p, std::uint64_t target, const x86::Instruction& insn) {
    if (code_.runs(target)) return true;
    for (const RoutineCode::Stubs& s : code_.stubs) {
        const std::uint64_t address = code_.base + target;
        if (address < s.begin || address >= s.end) continue;
        fail(p, Rule::accessor_binding,
             "leaves for the PLT entry at " + hex(address) + " in " + s.section + " " + where(insn) +
                 ": a call bound at run time, which another module may take, not the module's own " + accessor_,
             &insn);
        return false;
    }
    fail(p, Rule::accepted_code,
         std::string("jump outside the ") + (code_.extent.empty() ? "section " : "routine ") + where(insn), &insn);
    return false;
}

// --- relocations: exactly those of calls of the accessor ---

bool Explorer::accessor_relocation(const RoutineCode::Relocation& r) const {
    return (r.type == R_X86_64_PLT32 || r.type == R_X86_64_PC32) && r.addend == -4 && !r.symbol_defined &&
           r.symbol_type != STT_SECTION && r.symbol == accessor_;
}

// Whether `insn` is a call of the accessor, by the relocations on its
// bytes; none, with the path ended, for a relocation it may not carry.
std::optional<bool> Explorer::relocations_of(Path& p, const x86::Instruction& insn) {
    bool accessor = false;
    for (std::size_t i = 0; i < code_.relocations.size(); ++i) {
        const RoutineCode::Relocation& r = code_.relocations[i];
        const std::uint64_t field = r.type == R_X86_64_64 ? 8 : 4;
        if (r.offset + field <= insn.address || r.offset >= insn.next()) continue;
        consumed_[i] = true;
        const bool displacement = insn.immediate_size == 4 && r.offset == insn.address + insn.immediate_offset;
        const bool jump = insn.operation == x86::Operation::jmp || insn.operation == x86::Operation::jcc;
        if (insn.operation == x86::Operation::call && displacement && accessor_relocation(r)) {
            accessor = true;
        } else if (jump && displacement) {
            fail(p, Rule::code_relocations, "jump leaves the section for " + r.symbol + " " + where(insn), &insn);
        } else if (insn.operation == x86::Operation::call && displacement && r.symbol == accessor_) {
            fail(p, Rule::code_relocations,
                 "the call of " + accessor_ + " " + where(insn) + " is relocated by " + describe(r) + " (addend " +
                     std::to_string(r.addend) + "), not " + relocation_type_name(R_X86_64_PLT32) + " or " +
                     relocation_type_name(R_X86_64_PC32) + " with addend -4 against the undefined symbol",
                 &insn);
        } else if (insn.operation == x86::Operation::call && displacement) {
            fail(p, Rule::code_relocations,
                 "call of " + (r.symbol.empty() ? "a section" : r.symbol) + " " + where(insn), &insn);
        } else {
            fail(p, Rule::code_relocations,
                 describe(r) + " patches the instruction " + where(insn) + ": only the displacement of a call of " +
                     accessor_ + " may be relocated",
                 &insn);
        }
        if (p.ended) return std::nullopt;
    }
    return accessor;
}

void Explorer::check_unused_relocations() {
    for (std::size_t i = 0; i < code_.relocations.size(); ++i) {
        if (!consumed_[i]) {
            violations_.push_back(
                {Rule::code_relocations, describe(code_.relocations[i]) + " patches no instruction the code runs"});
        }
    }
}

// --- the accessor ---

// The call has pushed its return address. The accessor returns the
// slot's address and may change every caller-saved register, the flags
// and the stack below the stack pointer, and pops the return address.
void Explorer::call_accessor(Path& p, const x86::Instruction& insn) {
    const z3::expr at_call = (p.cpu.regs[x86::kRsp] + ctx_.bv_val(8, 64)).simplify();
    const auto offset = stack_offset(at_call);
    // At the call the stack pointer must be aligned: entry - 8 - 16k.
    constexpr std::int64_t align = x86::kCallAlignment;
    if (!offset || ((*offset % align) + align) % align != align - 8) {
        report(p, Rule::aligned_call,
               "stack not 16-byte aligned at the call of " + accessor_ + " " + where(insn) +
                   (offset ? ", " + std::to_string(-*offset) + " bytes below the entry's stack pointer" : ""),
               &insn);
    }
    ++p.accessor_calls;
    const z3::expr slot = machine_.fresh("errno_address", 64);
    for (const x86::Register r : x86::kCallerSaved) {
        p.cpu.regs[r] = machine_.fresh(std::string("after_call_") + x86::kRegisterNames[r], 64);
    }
    p.cpu.regs[x86::kRax] = slot;
    p.cpu.regs[x86::kRsp] = at_call;
    p.errno_address = slot;
    p.cpu.cf = machine_.fresh_flag("cf");
    p.cpu.zf = machine_.fresh_flag("zf");
    p.cpu.sf = machine_.fresh_flag("sf");
    p.cpu.of = machine_.fresh_flag("of");
    if (offset) forget_below(p, *offset);
}

// --- the solver: giving up fails the proof ---

// An input for which the path is taken and `claim` is false; none when
// the claim holds for every input of the path. When the solver gives up,
// a claim to prove is a violation of its own; a witness is left out.
std::optional<std::uint64_t> Explorer::counterexample(Path& p, const z3::expr& claim, bool proving) {
    const Solver::Answer answer = solver_.ask(p.conditions, !claim);
    if (answer.result == z3::unknown && proving) {
        violations_.push_back({Rule::complete, "the solver gave up (" + answer.reason + ") on a claim at +" +
                                                   hex(p.pc) + ": proof not complete"});
    }
    return answer.witness;
}

// Whether the path can go on under `condition`; none, with the path
// ended, when the solver gives up: no branch is dropped unproved.
std::optional<bool> Explorer::feasible(Path& p, const z3::expr& condition, const x86::Instruction& insn) {
    const Solver::Answer answer = solver_.ask(p.conditions, condition);
    if (answer.result == z3::unknown) {
        fail(p, Rule::complete,
             "the solver gave up (" + answer.reason + ") on the branch " + where(insn) + ": proof not complete", &insn);
        return std::nullopt;
    }
    return answer.result == z3::sat;
}

void Explorer::exhaust(const std::string& what) {
    exhausted_ = true;
    violations_.push_back({Rule::complete, "proof budget exhausted: " + what + "; proof not complete"});
}

// A stack access must lie in the frame the path has allocated, between the
// stack pointer and the return address, or in the red zone below it, and
// within the page below the entry's stack pointer.
bool PathMemory::in_frame(std::int64_t offset, unsigned bytes, const char* what) {
    const auto rsp = explorer_.stack_offset(path_.cpu.regs[x86::kRsp]);
    const std::string at = explorer_.where(insn_);
    if (!rsp) {
        explorer_.fail(
            path_, Rule::stack_frame,
            std::string(what) + " through a stack pointer that is no known offset from its entry value " + at, &insn_);
    } else if (offset > -static_cast<std::int64_t>(bytes)) {
        explorer_.fail(path_, Rule::stack_frame, std::string(what) + " at or above the return address " + at, &insn_);
    } else if (offset < *rsp - kRedZone) {
        explorer_.fail(path_, Rule::stack_frame,
                       std::string(what) + " more than " + std::to_string(kRedZone) +
                           " bytes below the stack pointer, where a signal handler may write, " + at,
                       &insn_);
    } else if (offset < -kMostFrameBytes) {
        explorer_.fail(path_, Rule::stack_frame,
                       std::string(what) + " more than " + std::to_string(kMostFrameBytes) +
                           " bytes below the entry's stack pointer (no stack probes) " + at,
                       &insn_);
    }
    if (path_.ended) return false;
    // The return address a call into the section pushed: only its ret reads it.
    for (auto it = path_.pushed_returns.lower_bound(offset - 7);
         it != path_.pushed_returns.end() && it->first < offset + static_cast<std::int64_t>(bytes); ++it) {
        if (ret_ && it->first == ret_->slot && offset == ret_->slot && bytes == 8) continue;
        explorer_.fail(path_, Rule::stack_frame,
                       std::string(what) + (std::string(what) == "load" ? " of" : " over") +
                           " the return address pushed by the call " + it->second + " " + at,
                       &insn_);
        return false;
    }
    path_.memory_accesses.push_back(at);
    return true;
}

z3::expr PathMemory::load(const z3::expr& address, unsigned bytes, x86::Access why) {
    const auto offset = explorer_.stack_offset(address);
    if (!offset) {
        if (path_.errno_address && explorer_.counterexample(path_, address != *path_.errno_address, false)) {
            explorer_.fail(path_, Rule::loads, "load of the errno slot " + explorer_.where(insn_), &insn_);
        } else {
            explorer_.fail(path_, Rule::loads, "load outside the stack frame " + explorer_.where(insn_), &insn_);
        }
        return explorer_.machine_.fresh("outside", bytes * 8);
    }
    if (why == x86::Access::ret) {
        // The final ret reads the caller's return address, the one access of
        // the success path; a ret from a call into the section reads what
        // that call pushed, and nothing else.
        if (!ret_ && *offset == 0) return explorer_.read_stack(path_, 0, 8);
        if (ret_ && (*offset != ret_->slot || path_.pushed_returns.count(ret_->slot) == 0)) {
            explorer_.fail(path_, Rule::returns_to_caller,
                           "returns elsewhere than after the call inside the section " + explorer_.where(insn_),
                           &insn_);
            return explorer_.machine_.fresh("outside", 64);
        }
    }
    if (!in_frame(*offset, bytes, "load")) return explorer_.machine_.fresh("outside", bytes * 8);
    return explorer_.read_stack(path_, *offset, bytes);
}

void PathMemory::store(const z3::expr& address, const z3::expr& value, x86::Access why) {
    const unsigned bytes = value.get_sort().bv_size() / 8;
    const auto offset = explorer_.stack_offset(address);
    if (!offset) {
        path_.stores.push_back({address, bytes, value, path_.accessor_calls > 0, explorer_.where(insn_)});
        return;
    }
    if (!in_frame(*offset, bytes, "store")) return;
    ++path_.stack_writes;
    explorer_.write_stack(path_, *offset, value);
    if (why == x86::Access::call && own_call_) {
        path_.pushed_returns[*offset] = explorer_.where(insn_);
        path_.returns.push_back({insn_.next(), *offset});
    }
}

}  // namespace syscall_ret::verify
