// SPDX-License-Identifier: MIT
// The solver's least and largest witness under a path's conditions, as the
// command prints a path's inputs: exact whether or not the bound is one of
// the conditions' constants, and found in a bounded number of queries. The
// two solvers on queries whose answers are known, from the fixtures'
// witness inputs: each solver alone, and the answer both give; and a solver
// that lies, caught.
#include <gtest/gtest.h>
#include <z3++.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "tests/verify/symbolic/lying_solver.h"
#include "verify/report/hex.h"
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
    const Work before = work_done();
    const std::vector<z3::expr> conditions{c.condition(w)};
    const InputRange range = solver.confirm(conditions, solver.bounds(conditions));
    ASSERT_EQ(range.kind, c.least ? InputRange::range : InputRange::none);
    if (c.least) {
        EXPECT_EQ(range.least, *c.least);
        EXPECT_EQ(range.most, *c.most);
    }
    EXPECT_LE((work_done() - before).queries, 2 * 70);  // about 70 for each bound at most
    EXPECT_TRUE(solver.disagreements().empty()) << solver.disagreements().front().what;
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
        EXPECT_EQ(solver.bounds({raw == 7}).kind == InputRange::range, answered);
        EXPECT_EQ(solver.ask({}, raw == 7).result == z3::unknown, !answered);
    }
}

constexpr std::uint64_t kThreshold = 0xFFFFFFFFFFFFF000;

// A query over the raw result: the conditions of a path, what is asked of
// it, and the answer: its one satisfying raw result, or none.
struct Known {
    const char* name;
    std::function<std::vector<z3::expr>(const z3::expr& raw)> conditions;
    std::function<z3::expr(const z3::expr& raw)> query;
    z3::check_result answer;
    std::optional<std::uint64_t> only_witness = std::nullopt;
};

z3::expr n(const z3::expr& raw, std::uint64_t v) { return raw.ctx().bv_val(v, 64); }
// The low 32 bits of -raw, the error number the routine stores.
z3::expr error_number(const z3::expr& raw) { return (-raw).extract(31, 0); }

const Known kKnown[] = {
    // threshold_off_by_one's success path takes 0xfffffffffffff001, its only input in the error range.
    {"threshold_off_by_one",
     [](const z3::expr& raw) { return std::vector<z3::expr>{z3::ule(raw, n(raw, kThreshold + 1))}; },
     [](const z3::expr& raw) { return z3::ugt(raw, n(raw, kThreshold)); }, z3::sat, kThreshold + 1},
    {"threshold_right", [](const z3::expr& raw) { return std::vector<z3::expr>{z3::ule(raw, n(raw, kThreshold))}; },
     [](const z3::expr& raw) { return z3::ugt(raw, n(raw, kThreshold)); }, z3::unsat},
    // Every error number of the error range is 1 to 4095; 4095 only for the first.
    {"error_numbers_in_range",
     [](const z3::expr& raw) { return std::vector<z3::expr>{z3::ugt(raw, n(raw, kThreshold))}; },
     [](const z3::expr& raw) {
         return z3::ugt(error_number(raw), raw.ctx().bv_val(4095, 32)) || error_number(raw) == raw.ctx().bv_val(0, 32);
     },
     z3::unsat},
    {"error_number_4095", [](const z3::expr& raw) { return std::vector<z3::expr>{z3::ugt(raw, n(raw, kThreshold))}; },
     [](const z3::expr& raw) { return error_number(raw) == raw.ctx().bv_val(4095, 32); }, z3::sat, kThreshold + 1},
    // signed_test takes the failure path for a negative raw result: 0x8000000000000000 is a success.
    {"signed_test",
     [](const z3::expr& raw) { return std::vector<z3::expr>{raw < n(raw, 0), z3::ule(raw, n(raw, kThreshold))}; },
     [](const z3::expr& raw) { return z3::ule(raw, n(raw, 0x8000000000000000)); }, z3::sat, 0x8000000000000000},
    // result_in_32_bits: rax's low half sign-extended is not raw for a raw above 2^31.
    {"result_in_32_bits", [](const z3::expr& raw) { return std::vector<z3::expr>{z3::ule(raw, n(raw, kThreshold))}; },
     [](const z3::expr& raw) { return z3::sext(raw.extract(31, 0), 32) != raw; }, z3::sat},
    {"no_input",
     [](const z3::expr& raw) {
         return std::vector<z3::expr>{z3::ugt(raw, n(raw, kThreshold)), z3::ult(raw, n(raw, 5))};
     },
     [](const z3::expr& raw) { return raw == raw; }, z3::unsat},
};

void PrintTo(const Known& k, std::ostream* os) { *os << k.name; }

// A solver with nothing assumed of the entry, the raw result its witness.
struct Fixture {
    z3::context ctx;
    z3::expr raw = ctx.bv_const("raw", 64);
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    LyingSolver solver(LyingSolver::Liar liar = LyingSolver::kZ3, LyingSolver::Lie lie = {}) {
        return LyingSolver(ctx, ctx.bool_val(true), raw, deadline, liar, std::move(lie));
    }
    std::vector<z3::expr> formula(const Known& k) {
        std::vector<z3::expr> f{ctx.bool_val(true)};
        for (const z3::expr& c : k.conditions(raw)) f.push_back(c);
        f.push_back(k.query(raw));
        return f;
    }
};

class KnownAnswer : public testing::TestWithParam<Known> {};

// Each solver alone: its answer, and when satisfiable a model the query
// holds in, with the one witness there is.
TEST_P(KnownAnswer, EachSolverGivesIt) {
    const Known& k = GetParam();
    Fixture f;
    LyingSolver honest = f.solver();
    const std::vector<z3::expr> formula = f.formula(k);
    for (const bool z3_first : {true, false}) {
        const Solver::Opinion o = z3_first ? honest.first(formula) : honest.second(formula);
        const char* who = z3_first ? "z3" : "cvc5";
        ASSERT_EQ(o.result, k.answer) << who << ": " << o.reason;
        if (k.answer != z3::sat) continue;
        ASSERT_TRUE(o.model.has_value()) << who;
        for (const z3::expr& e : formula) EXPECT_TRUE(o.model->eval(e, true).is_true()) << who << ": " << e;
        if (k.only_witness) {
            EXPECT_EQ(o.model->eval(f.raw, true).get_numeral_uint64(), *k.only_witness) << who;
        }
    }
}

// Both together: the same answer, the witness, no disagreement.
TEST_P(KnownAnswer, BothGiveIt) {
    const Known& k = GetParam();
    Fixture f;
    LyingSolver honest = f.solver();
    const Solver::Answer a = honest.ask(k.conditions(f.raw), k.query(f.raw));
    EXPECT_EQ(a.result, k.answer) << a.reason;
    if (k.only_witness) {
        EXPECT_EQ(a.witness, k.only_witness);
    }
    EXPECT_TRUE(honest.disagreements().empty()) << honest.disagreements().front().what;
}

INSTANTIATE_TEST_SUITE_P(Queries, KnownAnswer, testing::ValuesIn(kKnown),
                         [](const testing::TestParamInfo<Known>& param) { return std::string(param.param.name); });

// A query z3 cannot decide, the factors of a product of two 32-bit primes:
// z3 gives up once it has done its budget of work, with its reason, and
// answers the next query.
TEST(Solver, Z3GivesUpAtItsBudgetOfWork) {
    Fixture f;
    LyingSolver honest = f.solver();
    const z3::expr other = f.ctx.bv_const("other", 64);
    const z3::expr one = n(f.raw, 1), past = n(f.raw, std::uint64_t{1} << 32);
    const std::vector<z3::expr> factors{f.raw * other == n(f.raw, 3538334777ULL * 2767054501ULL), z3::ugt(f.raw, one),
                                        z3::ult(f.raw, past), z3::ugt(other, one), z3::ult(other, past)};
    const Solver::Opinion o = honest.first(factors);
    EXPECT_EQ(o.result, z3::unknown);
    EXPECT_EQ(o.reason.rfind("z3: ", 0), 0U) << o.reason;
    EXPECT_EQ(honest.first({f.raw == n(f.raw, 7)}).result, z3::sat);
}

// cvc5 inventing an input beyond z3's bounds leaves them unconfirmed.
TEST(SolverBounds, AnInventedInputBeyondTheBoundIsCaught) {
    Fixture f;
    LyingSolver liar = f.solver(LyingSolver::kCvc5, invent_models);
    const std::vector<z3::expr> negative{f.raw < n(f.raw, 0)};
    EXPECT_EQ(liar.confirm(negative, liar.bounds(negative)).kind, InputRange::unknown);
    ASSERT_EQ(liar.disagreements().size(), 1U);
    EXPECT_EQ(liar.disagreements()[0].rule, Rule::solvers_agree);
    EXPECT_NE(liar.disagreements()[0].what.find("beyond z3's inputs 0x8000000000000000 to 0xffffffffffffffff"),
              std::string::npos)
        << liar.disagreements()[0].what;
}

// A solver that lies, on a satisfiable and an unsatisfiable query: what
// both then answer, and what the disagreement says.
struct Lie {
    const char* name;
    LyingSolver::Liar liar;
    LyingSolver::Lie lie;
    const char* query;         // of kKnown
    z3::check_result answer;   // both together, despite the lie
    const char* disagreement;  // what it starts with
};

const Lie kLies[] = {
    {"cvc5_denies_a_counter_example", LyingSolver::kCvc5, deny_every_model, "threshold_off_by_one", z3::sat,
     "cvc5 answers unsat, z3 sat with a model the query holds in (raw 0xfffffffffffff001)"},
    {"z3_denies_a_counter_example", LyingSolver::kZ3, deny_every_model, "signed_test", z3::sat,
     "z3 answers unsat, cvc5 sat with a model the query holds in (raw 0x8000000000000000)"},
    {"cvc5_invents_a_counter_example", LyingSolver::kCvc5, invent_models, "threshold_right", z3::unknown,
     "cvc5 answers sat with a model the query does not hold in"},
    {"z3_invents_a_counter_example", LyingSolver::kZ3, invent_models, "error_numbers_in_range", z3::unknown,
     "z3 answers sat with a model the query does not hold in"},
};

void PrintTo(const Lie& l, std::ostream* os) { *os << l.name; }

class LyingSolverCase : public testing::TestWithParam<Lie> {};

TEST_P(LyingSolverCase, IsCaught) {
    const Lie& l = GetParam();
    const Known* k = nullptr;
    for (const Known& known : kKnown) {
        if (std::string(known.name) == l.query) k = &known;
    }
    ASSERT_NE(k, nullptr);
    Fixture f;
    LyingSolver liar = f.solver(l.liar, l.lie);
    const Solver::Answer a = liar.ask(k->conditions(f.raw), k->query(f.raw));
    EXPECT_EQ(a.result, l.answer);
    if (l.answer == z3::sat) {
        EXPECT_EQ(a.witness, k->only_witness);
    }
    ASSERT_EQ(liar.disagreements().size(), 1U);
    EXPECT_EQ(liar.disagreements()[0].rule, Rule::solvers_agree);
    EXPECT_EQ(liar.disagreements()[0].what.rfind(l.disagreement, 0), 0U) << liar.disagreements()[0].what;
}

INSTANTIATE_TEST_SUITE_P(Lies, LyingSolverCase, testing::ValuesIn(kLies),
                         [](const testing::TestParamInfo<Lie>& param) { return std::string(param.param.name); });

// A solver that lies on every query is reported a bounded number of times.
TEST(LyingSolverCase, FindingsAreCapped) {
    Fixture f;
    LyingSolver liar = f.solver(LyingSolver::kCvc5, deny_every_model);
    for (std::uint64_t i = 0; i < 3 * Solver::kMostDisagreements; ++i) {
        EXPECT_EQ(liar.ask({}, f.raw == n(f.raw, i)).result, z3::sat);
    }
    EXPECT_EQ(liar.disagreements().size(), Solver::kMostDisagreements);
}

}  // namespace
}  // namespace syscall_ret::verify
