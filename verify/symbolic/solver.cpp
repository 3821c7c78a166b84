// SPDX-License-Identifier: MIT
#include "verify/symbolic/solver.h"

#include <algorithm>
#include <set>

#include "verify/report/work.h"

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
    ++work_done().queries;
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

namespace {

// The numerals of `width` bits in `conditions`, each with its neighbours:
// where a path's bound on the witness lies when its branches compare the
// witness with constants. At most kMostCandidates of them, from a walk of
// at most kMostNodes terms.
constexpr std::size_t kMostNodes = 20000, kMostCandidates = 96;

std::vector<std::uint64_t> candidates(const std::vector<z3::expr>& conditions, unsigned width, std::uint64_t top) {
    std::vector<std::uint64_t> out{0, top};
    std::vector<z3::expr> work(conditions.begin(), conditions.end());
    std::set<unsigned> seen;
    while (!work.empty() && seen.size() < kMostNodes && out.size() < kMostCandidates) {
        const z3::expr e = work.back();
        work.pop_back();
        if (!seen.insert(e.id()).second) continue;
        std::uint64_t value = 0;
        if (e.is_bv() && e.get_sort().bv_size() == width && e.is_numeral_u64(value)) {
            out.insert(out.end(), {value - 1, value, value + 1});
        } else if (e.is_app()) {
            for (unsigned i = 0; i < e.num_args(); ++i) work.push_back(e.arg(i));
        }
    }
    for (std::uint64_t& v : out) v &= top;
    return out;
}

}  // namespace

// Plain queries on one solver, no optimizer. In the order the bound is
// sought ("rank": the value itself for the least, its distance from the
// top for the largest): the candidates the conditions' constants give are
// searched first, then what is left is halved, each model taken where it
// falls. For the routine's paths, a few queries; for any, at most about 70.
Solver::Answer Solver::bound(const std::vector<z3::expr>& conditions, bool least) {
    z3::solver solver(ctx_, "QF_BV");
    solver.add(abi_);
    for (const z3::expr& c : conditions) solver.add(c);
    const unsigned width = witness_.get_sort().bv_size();
    const std::uint64_t top = width >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << width) - 1;
    auto rank = [&](std::uint64_t v) { return least ? v : top - v; };  // its own inverse
    // Whether some witness of rank at most `r` holds; a model's rank into `found`.
    std::uint64_t found = 0;
    std::string reason;
    auto holds_within = [&](std::optional<std::uint64_t> r) -> std::optional<bool> {
        ++work_done().queries;
        if (expired()) {
            reason = "past the proof's deadline";
            return std::nullopt;
        }
        z3::params limits(ctx_);
        limits.set("timeout", milliseconds());
        solver.set(limits);
        z3::expr_vector assumption(ctx_);
        if (r) {
            const z3::expr bound = ctx_.bv_val(rank(*r), width);
            assumption.push_back(least ? z3::ule(witness_, bound) : z3::uge(witness_, bound));
        }
        const z3::check_result result = solver.check(assumption);
        if (result == z3::unknown) {
            reason = solver.reason_unknown();
            return std::nullopt;
        }
        if (result == z3::sat) found = rank(solver.get_model().eval(witness_, true).get_numeral_uint64());
        return result == z3::sat;
    };
    const std::optional<bool> any = holds_within(std::nullopt);
    if (!any) return {z3::unknown, std::nullopt, reason};
    if (!*any) return {z3::unsat, std::nullopt, ""};
    // No witness of rank below `floor`; one of rank `found`.
    std::uint64_t floor = 0;
    std::vector<std::uint64_t> ranks;
    for (const std::uint64_t v : candidates(conditions, width, top)) ranks.push_back(rank(v));
    std::sort(ranks.begin(), ranks.end());
    ranks.erase(std::unique(ranks.begin(), ranks.end()), ranks.end());
    std::size_t low = 0, high = ranks.size();
    while (low < high && floor < found) {
        const std::size_t middle = low + (high - low) / 2;
        if (ranks[middle] >= found) {
            high = middle;
            continue;
        }
        const std::optional<bool> within = holds_within(ranks[middle]);
        if (!within) return {z3::unknown, std::nullopt, reason};
        if (*within) {
            high = middle;
        } else {
            floor = std::max(floor, ranks[middle] + 1);
            low = middle + 1;
        }
    }
    while (floor < found) {
        const std::uint64_t middle = floor + (found - floor) / 2;
        const std::optional<bool> within = holds_within(middle);
        if (!within) return {z3::unknown, std::nullopt, reason};
        if (!*within) floor = middle + 1;
    }
    return {z3::sat, rank(found), ""};
}

}  // namespace syscall_ret::verify
