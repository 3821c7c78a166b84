/* SPDX-License-Identifier: MIT */
// Every query of an exploration, in one place: each assumes what the calling
// convention promises of the entry state, and each is limited by its own
// limits and by what is left of the exploration's time. Each is
// decided by two solvers, z3 and cvc5: it is unsatisfiable only when both
// say so, and satisfiable when either gives a model that the query, replayed
// on it, holds in. Anything else is no answer, and a disagreement is a
// finding of its own. Internal to the verifier: its values are z3's.
#ifndef VERIFY_SYMBOLIC_SOLVER_H
#define VERIFY_SYMBOLIC_SOLVER_H

#include <z3++.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "verify/report/violation.h"
#include "verify/symbolic/input_range.h"

namespace syscall_ret::verify {

class Solver {
public:
    // `abi`: what every query may assume; `witness`: the input an answer
    // names; `deadline`: when every query gives up.
    Solver(z3::context& ctx, z3::expr abi, z3::expr witness, std::chrono::steady_clock::time_point deadline);
    virtual ~Solver();
    Solver(const Solver&) = delete;
    Solver& operator=(const Solver&) = delete;

    struct Answer {
        z3::check_result result;
        std::optional<std::uint64_t> witness;  // when sat: the witness's value in a model
        std::string reason;                    // when unknown: why no answer was given
    };
    // Whether `query` can hold with every one of `conditions`; unknown,
    // unasked, past the deadline.
    Answer ask(const std::vector<z3::expr>& conditions, const z3::expr& query);
    // z3's least and largest witness under `conditions`, by plain queries:
    // none when no witness holds, unknown when z3 gives up. Its models show
    // the witness takes them; that none lies beyond them is left to ask.
    // A test's solver overrides it to give up.
    virtual InputRange bounds(const std::vector<z3::expr>& conditions);
    // What holds of the witness when `bounds` are all it takes: it lies
    // within them (with none, nothing holds).
    z3::expr within(const InputRange& bounds) const;
    // `bounds`, when cvc5 finds no witness beyond them; else unknown.
    InputRange confirm(const std::vector<z3::expr>& conditions, const InputRange& bounds);

    bool expired() const { return std::chrono::steady_clock::now() >= deadline_; }
    // Each query the two solvers answered differently, as a violation of
    // "solvers agree"; at most kMostDisagreements of them.
    const std::vector<Violation>& disagreements() const { return disagreements_; }
    static constexpr std::size_t kMostDisagreements = 8;

    // One solver's own answer to whether every one of a formula's conjuncts
    // can hold at once, and its model when they can.
    struct Opinion {
        z3::check_result result;
        std::optional<z3::model> model;
        std::string reason;  // when unknown
    };

protected:
    // z3's and cvc5's opinions; a test's solver overrides one to lie.
    virtual Opinion first(const std::vector<z3::expr>& formula);
    virtual Opinion second(const std::vector<z3::expr>& formula);
    z3::context& context() { return ctx_; }

private:
    Answer decide(const std::vector<z3::expr>& formula);
    struct Witness {
        z3::model model;
        std::uint64_t value;
    };
    z3::check_result search(const std::vector<z3::expr>& conditions, bool least, std::optional<Witness>& found);
    bool confirmed(const std::vector<z3::expr>& formula, const std::string& what);
    std::vector<z3::expr> formula_of(const std::vector<z3::expr>& conditions) const;
    void disagree(const std::string& what);
    unsigned milliseconds() const;

    z3::context& ctx_;
    z3::expr abi_, witness_;
    std::chrono::steady_clock::time_point deadline_;
    std::vector<Violation> disagreements_;
    // z3's solver, one for the exploration: its SMT core alone (a logic's
    // solver makes its tactics anew for each query), each query in a scope
    // of its own, each check within the same count of z3's work.
    z3::solver first_;
    struct Second;
    std::unique_ptr<Second> second_;
};

}  // namespace syscall_ret::verify

#endif
