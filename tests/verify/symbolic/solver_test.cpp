// SPDX-License-Identifier: MIT
// The solver's least and largest witness under a path's conditions, as the
// command prints a path's inputs: exact whether or not the bound is one of
// the conditions' constants, and found in a bounded number of queries.
#include <gtest/gtest.h>
#include <z3++.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <utility>

#include "verify/report/work.h"
#include "verify/symbolic/solver.h"

namespace syscall_ret::verify {
namespace {

// A 64-bit constant of the witness's width.
z3::expr value(const z3::expr& w, std::uint64_t v) { return w.ctx().bv_val(v, 64); }

struct Case {
    const char* name;
    std::function<z3::expr(const z3::expr& w)> condition;
    std::optional<std::uint64_t> least, most;  // none: no witness holds
};

const Case kCases[] = {
    // The routine's two paths: the bounds are the compare's constant and its neighbour.
    {"success_path", [](const z3::expr& w) { return z3::ule(w, value(w, 0xFFFFFFFFFFFFF000)); }, 0, 0xFFFFFFFFFFFFF000},
    {"failure_path", [](const z3::expr& w) { return z3::ugt(w, value(w, 0xFFFFFFFFFFFFF000)); }, 0xFFFFFFFFFFFFF001,
     ~std::uint64_t{0}},
    // Bounds no constant of the conditions names.
    {"low_byte_below_a_limit",
     [](const z3::expr& w) { return (w & value(w, 0xFF)) == value(w, 0x37) && z3::ult(w, value(w, 1000)); }, 0x37,
     0x337},
    {"one_product", [](const z3::expr& w) { return w * 3 == value(w, 3 * 0x123456789ULL); }, 0x123456789, 0x123456789},
    {"odd_upper_half",
     [](const z3::expr& w) { return (w & value(w, 1)) == value(w, 1) && z3::uge(w, value(w, 1ULL << 63)); },
     (1ULL << 63) + 1, ~std::uint64_t{0}},
    {"none", [](const z3::expr& w) { return z3::ult(w, value(w, 5)) && z3::ugt(w, value(w, 10)); }, std::nullopt,
     std::nullopt},
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class SolverBound : public testing::TestWithParam<Case> {};

TEST_P(SolverBound, IsExactWithinBoundedQueries) {
    const Case& c = GetParam();
    z3::context ctx;
    const z3::expr w = ctx.bv_const("raw", 64);
    Solver solver(ctx, ctx.bool_val(true), w, std::chrono::steady_clock::now() + std::chrono::seconds(30));
    const std::vector<z3::expr> conditions{c.condition(w)};
    for (const bool least : {true, false}) {
        const Work before = work_done();
        const Solver::Answer answer = least ? solver.least(conditions) : solver.most(conditions);
        const std::optional<std::uint64_t> expected = least ? c.least : c.most;
        ASSERT_EQ(answer.result, expected ? z3::sat : z3::unsat) << (least ? "least" : "most");
        EXPECT_EQ(answer.witness, expected) << (least ? "least" : "most");
        EXPECT_LE((work_done() - before).queries, 70) << (least ? "least" : "most");
    }
}

INSTANTIATE_TEST_SUITE_P(Conditions, SolverBound, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& param) { return std::string(param.param.name); });

// A query made past the deadline is not asked: unknown, never an answer,
// however easy; one before it is answered.
TEST(Solver, AsksNothingPastItsDeadline) {
    z3::context ctx;
    const z3::expr raw = ctx.bv_const("raw", 64);
    const auto now = std::chrono::steady_clock::now();
    for (const auto& [deadline, answered] :
         {std::pair{now - std::chrono::seconds(1), false}, std::pair{now + std::chrono::seconds(60), true}}) {
        Solver solver(ctx, ctx.bool_val(true), raw, deadline);
        EXPECT_EQ(solver.ask({}, raw == 7).result == z3::sat, answered);
        EXPECT_EQ(solver.least({raw == 7}).result == z3::sat, answered);
        EXPECT_EQ(solver.ask({}, raw == 7).result == z3::unknown, !answered);
    }
}

}  // namespace
}  // namespace syscall_ret::verify
