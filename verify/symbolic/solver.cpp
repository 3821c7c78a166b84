// SPDX-License-Identifier: MIT
#include "verify/symbolic/solver.h"

#include <algorithm>

namespace syscall_ret::verify {

namespace {

// One query's own limit, within the exploration's.
constexpr unsigned kQueryMilliseconds = 2000;

}  // namespace

Solver::Solver(z3::context& ctx, z3::expr abi, z3::expr witness, std::chrono::steady_clock::time_point deadline)
    : ctx_(ctx), abi_(std::move(abi)), witness_(std::move(witness)), deadline_(deadline) {}

unsigned Solver::milliseconds() const {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - std::chrono::steady_clock::now()).count();
    // At least 1: z3 reads a limit of 0 as none.
    return static_cast<unsigned>(std::clamp<long long>(left, 1, kQueryMilliseconds));
}

Solver::Answer Solver::ask(const std::vector<z3::expr>& conditions, const z3::expr& query) {
    ++queries_;
    if (expired()) return {z3::unknown, std::nullopt, "past the proof's deadline"};
    z3::solver solver(ctx_, "QF_BV");
    z3::params limits(ctx_);
    limits.set("timeout", milliseconds());
    solver.set(limits);
    solver.add(abi_);
    for (const z3::expr& c : conditions) solver.add(c);
    solver.add(query);
    Answer answer{solver.check(), std::nullopt, ""};
    if (answer.result == z3::sat) answer.witness = solver.get_model().eval(witness_, true).get_numeral_uint64();
    if (answer.result == z3::unknown) answer.reason = solver.reason_unknown();
    return answer;
}

Solver::Answer Solver::least(const std::vector<z3::expr>& conditions) { return bound(conditions, true); }
Solver::Answer Solver::most(const std::vector<z3::expr>& conditions) { return bound(conditions, false); }

Solver::Answer Solver::bound(const std::vector<z3::expr>& conditions, bool least) {
    ++queries_;
    if (expired()) return {z3::unknown, std::nullopt, "past the proof's deadline"};
    z3::optimize opt(ctx_);
    z3::params limits(ctx_);
    limits.set("timeout", milliseconds());
    opt.set(limits);
    opt.add(abi_);
    for (const z3::expr& c : conditions) opt.add(c);
    if (least)
        opt.minimize(witness_);
    else
        opt.maximize(witness_);
    Answer answer{opt.check(), std::nullopt, ""};
    if (answer.result == z3::sat) answer.witness = opt.get_model().eval(witness_, true).get_numeral_uint64();
    if (answer.result == z3::unknown) answer.reason = "the optimizer gave up";
    return answer;
}

}  // namespace syscall_ret::verify
