/* SPDX-License-Identifier: MIT */
// The symbolic explorer: runs a routine's machine code on the symbolic x86-64
// machine with its argument (rdi, named "raw"), every other register, the
// stack pointer and the return address unknown, and follows every feasible
// branch within a budget. On every path it holds the x86-64 calling
// convention: the stack and its red zone, the one external function the code
// may call and the relocations that reach it, the callee-saved registers and
// the return to the caller. What else must hold, its observers decide: they
// see the state before each instruction of each path, and each path that
// returns. Internal to the verifier: its values are z3's.
#ifndef VERIFY_SYMBOLIC_EXPLORER_H
#define VERIFY_SYMBOLIC_EXPLORER_H

#include <z3++.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "verify/report/violation.h"
#include "verify/symbolic/input_range.h"
#include "verify/symbolic/routine_code.h"
#include "verify/symbolic/solver.h"
#include "verify/x86/decoder.h"
#include "verify/x86/semantics.h"

namespace syscall_ret::verify {

// One path through the code: the machine's state, what the path has assumed
// of its inputs, the stack below the entry's stack pointer, and what it did.
struct Path {
    std::uint64_t pc;
    x86::SymbolicState cpu;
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
    // The instructions it ran, each with the number of calls into the
    // section's own code before it.
    std::set<std::pair<std::size_t, std::uint64_t>> run{};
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
    InputRange inputs{};  // the raw results that take it, once it has returned
};

// Sees an exploration: the state each instruction of each path starts from,
// and each path that returns to its caller, at the final ret.
class Observer {
public:
    virtual ~Observer() = default;
    virtual void step(Path&, const x86::Instruction&) {}
    virtual void returned(Path&, const x86::Instruction& /*ret*/) {}
    // And each such path again once what was claimed of it is decided, its
    // inputs found.
    virtual void settled(const Path&) {}
};

// What decodes the code and what decides the queries, made for an
// exploration: the verifier's own, or a test's liars.
struct Opinions {
    std::function<std::unique_ptr<x86::Decoder>()> decoder = [] { return std::make_unique<x86::Decoder>(); };
    std::function<std::unique_ptr<Solver>(z3::context&, const z3::expr& abi, const z3::expr& witness,
                                          std::chrono::steady_clock::time_point deadline)>
        solver = [](z3::context& ctx, const z3::expr& abi, const z3::expr& witness,
                    std::chrono::steady_clock::time_point deadline) {
            return std::make_unique<Solver>(ctx, abi, witness, deadline);
        };
};

class Explorer {
public:
    // `accessor`: the one function outside the section the code may call.
    Explorer(const RoutineCode& code, const std::string& accessor, const Opinions& opinions = {});

    // Explores every path from the entry, once, with each observer watching;
    // the violations found, by the explorer and its observers.
    std::vector<Violation> run(const std::vector<Observer*>& observers);

    z3::context& ctx() { return ctx_; }
    Solver& solver() { return solver_; }
    const z3::expr& raw() const { return raw_; }
    // A register's value on entry.
    const z3::expr& entry_value(x86::Register r) const { return entry_[r]; }
    const std::string& accessor() const { return accessor_; }
    // The offset of an address from the entry's stack pointer, when it is a
    // known one.
    std::optional<std::int64_t> stack_offset(const z3::expr& address) const;

    // Reports the rule broken at `insn` on the path, with an input that takes it.
    void report(Path& p, Rule rule, const std::string& what, const x86::Instruction* insn = nullptr);
    // Proves `claim` on the path, or reports the rule with an input that breaks it.
    // On a path that returns, what the explorer and its observers claim of
    // it is asked together, at the return.
    void require(Path& p, const z3::expr& claim, Rule rule, const std::string& what,
                 const x86::Instruction* insn = nullptr);
    std::string where(const x86::Instruction& insn) const;

private:
    friend class PathMemory;

    void fail(Path& p, Rule rule, const std::string& what, const x86::Instruction* insn = nullptr);
    void write_stack(Path& p, std::int64_t offset, const z3::expr& value);
    z3::expr read_stack(Path& p, std::int64_t offset, unsigned bytes);
    static void forget_below(Path& p, std::int64_t offset);
    void step(Path& p, std::deque<Path>& work);
    void check_stack_pointer(Path& p, const x86::Instruction& insn);
    bool inside(Path& p, std::uint64_t target, const x86::Instruction& insn);
    bool loops_back(Path& p, std::uint64_t target, const x86::Instruction& insn);
    bool accessor_relocation(const RoutineCode::Relocation& r) const;
    std::optional<bool> relocations_of(Path& p, const x86::Instruction& insn);
    void check_unused_relocations();
    void call_accessor(Path& p, const x86::Instruction& insn);
    void finish(Path& p, const z3::expr& return_address, const x86::Instruction& insn);
    std::optional<std::uint64_t> counterexample(Path& p, const z3::expr& claim, bool proving);
    std::optional<bool> feasible(Path& p, const z3::expr& condition, const x86::Instruction& insn);
    void exhaust(const std::string& what);

    // A claim on a returned path, asked when the path's claims are all
    // made; `position`: where in the violations it was made.
    struct Claim {
        z3::expr claim;
        Rule rule;
        std::string what;
        const x86::Instruction* insn;
        std::size_t position;
    };
    void settle(Path& p, std::vector<Claim> claims);

    // z3 takes about as long to tear a context down as the proof takes to
    // run: the last exploration's is left for the process's exit to free,
    // each earlier one freed as the next is left. First, so left last.
    struct KeptContext {
        KeptContext() : ctx(new z3::context) {}
        ~KeptContext();
        KeptContext(const KeptContext&) = delete;
        KeptContext& operator=(const KeptContext&) = delete;
        z3::context* ctx;
    } kept_;
    z3::context& ctx_;
    const RoutineCode& code_;
    std::string accessor_;
    z3::expr raw_, rsp0_, ret0_;
    x86::Machine machine_;
    std::unique_ptr<x86::Decoder> own_decoder_;
    x86::Decoder& decoder_;
    std::unique_ptr<Solver> own_solver_;
    Solver& solver_;
    std::vector<z3::expr> entry_;
    std::vector<bool> consumed_;  // relocations an instruction of the code carries
    long instructions_ = 0;
    std::size_t paths_ = 1;
    bool exhausted_ = false;
    std::vector<Observer*> observers_;
    std::vector<Violation> violations_;
    std::optional<std::vector<Claim>> deferred_;  // while a returned path's claims are made
};

}  // namespace syscall_ret::verify

#endif
