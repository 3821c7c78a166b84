/* SPDX-License-Identifier: MIT */
// A solver one of whose two solvers lies: its opinion of each query, changed
// by the lie, so that a test sees the disagreement caught. Without a lie,
// it shows each solver's own opinion.
#ifndef TESTS_VERIFY_SYMBOLIC_LYING_SOLVER_H
#define TESTS_VERIFY_SYMBOLIC_LYING_SOLVER_H

#include <functional>
#include <utility>

#include "verify/symbolic/solver.h"

namespace syscall_ret::verify {

class LyingSolver : public Solver {
public:
    enum Liar { kZ3, kCvc5 };
    // The lie is given the opinion and the context to make a model in.
    using Lie = std::function<void(Opinion&, z3::context&)>;
    LyingSolver(z3::context& ctx, const z3::expr& abi, const z3::expr& witness,
                std::chrono::steady_clock::time_point deadline, Liar liar = kZ3, Lie lie = {})
        : Solver(ctx, abi, witness, deadline), liar_(liar), lie_(std::move(lie)) {}

    Opinion first(const std::vector<z3::expr>& formula) override { return told(Solver::first(formula), kZ3); }
    Opinion second(const std::vector<z3::expr>& formula) override { return told(Solver::second(formula), kCvc5); }

private:
    Opinion told(Opinion o, Liar who) {
        if (who == liar_ && lie_) lie_(o, context());
        return o;
    }
    Liar liar_;
    Lie lie_;
};

// The lies: "unsat" for every satisfiable query, and "sat" with a model of
// nothing (every constant 0) for every unsatisfiable one.
inline void deny_every_model(Solver::Opinion& o, z3::context&) {
    if (o.result == z3::sat) o = {z3::unsat, std::nullopt, ""};
}
inline void invent_models(Solver::Opinion& o, z3::context& ctx) {
    if (o.result == z3::unsat) o = {z3::sat, z3::model(ctx), ""};
}

}  // namespace syscall_ret::verify

#endif
