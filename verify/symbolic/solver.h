/* SPDX-License-Identifier: MIT */
// Every query of an exploration, in one place: each assumes what the calling
// convention promises of the entry state, and each is limited in time by
// its own limit and by what is left of the exploration's budget. Internal
// to the verifier: its values are z3's.
#ifndef VERIFY_SYMBOLIC_SOLVER_H
#define VERIFY_SYMBOLIC_SOLVER_H

#include <z3++.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace syscall_ret::verify {

class Solver {
public:
    // `abi`: what every query may assume; `witness`: the input an answer
    // names; `deadline`: when every query gives up.
    Solver(z3::context& ctx, z3::expr abi, z3::expr witness, std::chrono::steady_clock::time_point deadline);

    struct Answer {
        z3::check_result result;
        std::optional<std::uint64_t> witness;  // when sat: the witness's value in a model
        std::string reason;                    // when unknown: why the solver gave up
    };
    // Whether `query` can hold with every one of `conditions`; unknown,
    // unasked, past the deadline.
    Answer ask(const std::vector<z3::expr>& conditions, const z3::expr& query);
    // The witness's least and largest value under `conditions`.
    Answer least(const std::vector<z3::expr>& conditions);
    Answer most(const std::vector<z3::expr>& conditions);

    bool expired() const { return std::chrono::steady_clock::now() >= deadline_; }

private:
    Answer bound(const std::vector<z3::expr>& conditions, bool least);
    unsigned milliseconds() const;

    z3::context& ctx_;
    z3::expr abi_, witness_;
    std::chrono::steady_clock::time_point deadline_;
};

}  // namespace syscall_ret::verify

#endif
