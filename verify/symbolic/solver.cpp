// SPDX-License-Identifier: MIT
#include "verify/symbolic/solver.h"

#include <cvc5/cvc5.h>

#include <algorithm>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "verify/report/hex.h"
#include "verify/report/work.h"

namespace syscall_ret::verify {

namespace {

// Each query's own limits, within the exploration's deadline. z3's is a
// count of its own work: a time limit has it start a thread to keep the
// time and wake it at every check, some 2 ms of CPU in a check of the
// routine's object on a machine of several cores. The routine's queries take
// some 1,500 units; one z3 cannot decide reaches the budget in a tenth of a
// second to several seconds. cvc5 reads the clock itself, and has the time.
constexpr unsigned kZ3QueryResources = 1000000;
constexpr unsigned kCvc5QueryMilliseconds = 2000;

const char* name_of(z3::check_result r) { return r == z3::sat ? "sat" : r == z3::unsat ? "unsat" : "unknown"; }

// Whether every conjunct holds in `model`: a satisfying answer replayed.
bool replays(const z3::model& model, const std::vector<z3::expr>& formula) {
    return std::all_of(formula.begin(), formula.end(),
                       [&model](const z3::expr& e) { return model.eval(e, true).is_true(); });
}

// The constants `formula` names, each once, found without recursion.
std::vector<z3::expr> constants_of(const std::vector<z3::expr>& formula) {
    std::vector<z3::expr> out, work(formula);
    std::unordered_set<unsigned> seen;
    while (!work.empty()) {
        const z3::expr e = work.back();
        work.pop_back();
        if (!seen.insert(e.id()).second || !e.is_app()) continue;
        if (e.is_const() && e.decl().decl_kind() == Z3_OP_UNINTERPRETED) {
            out.push_back(e);
            continue;
        }
        for (unsigned i = 0; i < e.num_args(); ++i) work.push_back(e.arg(i));
    }
    return out;
}

// cvc5's kind for each z3 operation a query may hold, but the indexed ones.
struct KindPair {
    Z3_decl_kind z3;
    cvc5::Kind cvc5;
};
const KindPair kKinds[] = {
    {Z3_OP_EQ, cvc5::Kind::EQUAL},
    {Z3_OP_DISTINCT, cvc5::Kind::DISTINCT},
    {Z3_OP_ITE, cvc5::Kind::ITE},
    {Z3_OP_AND, cvc5::Kind::AND},
    {Z3_OP_OR, cvc5::Kind::OR},
    {Z3_OP_IFF, cvc5::Kind::EQUAL},
    {Z3_OP_XOR, cvc5::Kind::XOR},
    {Z3_OP_NOT, cvc5::Kind::NOT},
    {Z3_OP_IMPLIES, cvc5::Kind::IMPLIES},
    {Z3_OP_BNEG, cvc5::Kind::BITVECTOR_NEG},
    {Z3_OP_BADD, cvc5::Kind::BITVECTOR_ADD},
    {Z3_OP_BSUB, cvc5::Kind::BITVECTOR_SUB},
    {Z3_OP_BMUL, cvc5::Kind::BITVECTOR_MULT},
    {Z3_OP_BSDIV, cvc5::Kind::BITVECTOR_SDIV},
    {Z3_OP_BUDIV, cvc5::Kind::BITVECTOR_UDIV},
    {Z3_OP_BSREM, cvc5::Kind::BITVECTOR_SREM},
    {Z3_OP_BUREM, cvc5::Kind::BITVECTOR_UREM},
    {Z3_OP_BSMOD, cvc5::Kind::BITVECTOR_SMOD},
    {Z3_OP_ULEQ, cvc5::Kind::BITVECTOR_ULE},
    {Z3_OP_SLEQ, cvc5::Kind::BITVECTOR_SLE},
    {Z3_OP_UGEQ, cvc5::Kind::BITVECTOR_UGE},
    {Z3_OP_SGEQ, cvc5::Kind::BITVECTOR_SGE},
    {Z3_OP_ULT, cvc5::Kind::BITVECTOR_ULT},
    {Z3_OP_SLT, cvc5::Kind::BITVECTOR_SLT},
    {Z3_OP_UGT, cvc5::Kind::BITVECTOR_UGT},
    {Z3_OP_SGT, cvc5::Kind::BITVECTOR_SGT},
    {Z3_OP_BAND, cvc5::Kind::BITVECTOR_AND},
    {Z3_OP_BOR, cvc5::Kind::BITVECTOR_OR},
    {Z3_OP_BNOT, cvc5::Kind::BITVECTOR_NOT},
    {Z3_OP_BXOR, cvc5::Kind::BITVECTOR_XOR},
    {Z3_OP_BNAND, cvc5::Kind::BITVECTOR_NAND},
    {Z3_OP_BNOR, cvc5::Kind::BITVECTOR_NOR},
    {Z3_OP_BXNOR, cvc5::Kind::BITVECTOR_XNOR},
    {Z3_OP_CONCAT, cvc5::Kind::BITVECTOR_CONCAT},
    {Z3_OP_BREDOR, cvc5::Kind::BITVECTOR_REDOR},
    {Z3_OP_BREDAND, cvc5::Kind::BITVECTOR_REDAND},
    {Z3_OP_BCOMP, cvc5::Kind::BITVECTOR_COMP},
    {Z3_OP_BSHL, cvc5::Kind::BITVECTOR_SHL},
    {Z3_OP_BLSHR, cvc5::Kind::BITVECTOR_LSHR},
    {Z3_OP_BASHR, cvc5::Kind::BITVECTOR_ASHR},
};
// And the indexed ones, by their parameters.
const KindPair kIndexedKinds[] = {
    {Z3_OP_EXTRACT, cvc5::Kind::BITVECTOR_EXTRACT},         {Z3_OP_SIGN_EXT, cvc5::Kind::BITVECTOR_SIGN_EXTEND},
    {Z3_OP_ZERO_EXT, cvc5::Kind::BITVECTOR_ZERO_EXTEND},    {Z3_OP_REPEAT, cvc5::Kind::BITVECTOR_REPEAT},
    {Z3_OP_ROTATE_LEFT, cvc5::Kind::BITVECTOR_ROTATE_LEFT}, {Z3_OP_ROTATE_RIGHT, cvc5::Kind::BITVECTOR_ROTATE_RIGHT},
};

template <std::size_t N>
std::optional<cvc5::Kind> kind_in(const KindPair (&table)[N], Z3_decl_kind k) {
    for (const KindPair& p : table) {
        if (p.z3 == k) return p.cvc5;
    }
    return std::nullopt;
}

}  // namespace

// cvc5, in process: every query's formula rewritten from z3's terms into
// cvc5's, each term once per exploration.
struct Solver::Second {
    cvc5::Solver solver;
    std::unordered_map<unsigned, cvc5::Term> terms;  // by z3's id
    std::vector<z3::expr> kept;                      // what keeps those ids z3's
    unsigned limit = 0;                              // each query's, in ms; set when it changes, which costs

    Second() {
        solver.setLogic("QF_BV");
        solver.setOption("produce-models", "true");
        solver.setOption("incremental", "true");
    }

    // cvc5's term for `e`, built bottom-up from an explicit stack; none, with
    // `error` set, for an operation it is not given.
    std::optional<cvc5::Term> translate(const z3::expr& root, std::string& error) {
        std::vector<std::pair<z3::expr, bool>> work{{root, false}};
        while (!work.empty()) {
            const z3::expr e = work.back().first;
            if (terms.count(e.id()) != 0) {
                work.pop_back();
                continue;
            }
            if (!e.is_app()) {
                error = "cvc5 is given no quantifier or bound variable";
                return std::nullopt;
            }
            if (!work.back().second) {
                work.back().second = true;
                for (unsigned i = 0; i < e.num_args(); ++i) {
                    if (terms.count(e.arg(i).id()) == 0) work.emplace_back(e.arg(i), false);
                }
                continue;
            }
            work.pop_back();
            const std::optional<cvc5::Term> t = build(e, error);
            if (!t) return std::nullopt;
            terms.emplace(e.id(), *t);
            kept.push_back(e);
        }
        return terms.at(root.id());
    }

    std::optional<cvc5::Term> build(const z3::expr& e, std::string& error) {
        const z3::func_decl d = e.decl();
        const Z3_decl_kind k = d.decl_kind();
        if (k == Z3_OP_TRUE) return solver.mkTrue();
        if (k == Z3_OP_FALSE) return solver.mkFalse();
        if (k == Z3_OP_BNUM) {
            return solver.mkBitVector(e.get_sort().bv_size(), Z3_get_numeral_string(e.ctx(), e), 10);
        }
        if (k == Z3_OP_UNINTERPRETED && e.num_args() == 0) {
            const z3::sort s = e.get_sort();
            if (s.is_bool()) return solver.mkConst(solver.getBooleanSort(), d.name().str());
            if (s.is_bv()) return solver.mkConst(solver.mkBitVectorSort(s.bv_size()), d.name().str());
        }
        std::vector<cvc5::Term> args;
        for (unsigned i = 0; i < e.num_args(); ++i) args.push_back(terms.at(e.arg(i).id()));
        if (const auto kind = kind_in(kIndexedKinds, k)) {
            std::vector<std::uint32_t> indices;
            for (unsigned i = 0; i < static_cast<unsigned>(Z3_get_decl_num_parameters(e.ctx(), d)); ++i) {
                indices.push_back(static_cast<std::uint32_t>(Z3_get_decl_int_parameter(e.ctx(), d, i)));
            }
            return solver.mkTerm(solver.mkOp(*kind, indices), args);
        }
        const auto kind = kind_in(kKinds, k);
        if (!kind) {
            error = "cvc5 is given no term for z3's " + d.name().str();
            return std::nullopt;
        }
        // z3's chains of more than two arguments associate to the left.
        if (args.size() <= 2 || *kind == cvc5::Kind::DISTINCT || *kind == cvc5::Kind::ITE)
            return solver.mkTerm(*kind, args);
        cvc5::Term t = solver.mkTerm(*kind, {args[0], args[1]});
        for (std::size_t i = 2; i < args.size(); ++i) t = solver.mkTerm(*kind, {t, args[i]});
        return t;
    }
};

Solver::Solver(z3::context& ctx, z3::expr abi, z3::expr witness, std::chrono::steady_clock::time_point deadline)
    : ctx_(ctx),
      abi_(std::move(abi)),
      witness_(std::move(witness)),
      deadline_(deadline),
      first_(ctx, z3::solver::simple()),
      second_(std::make_unique<Second>()) {
    z3::params limits(ctx_);
    limits.set("rlimit", kZ3QueryResources);
    first_.set(limits);
}

// cvc5 takes a twentieth of a check of the routine's object to tear its
// solver down: the thread's latest is left for the thread's end (or the
// process's exit) to free, each earlier one freed as the next is left. Its
// terms live in the thread's own term manager, so it stays in the thread;
// it drops its z3 terms now, while their context still holds them.
Solver::~Solver() {
    thread_local std::unique_ptr<Second> latest;
    second_->kept.clear();
    latest = std::move(second_);
}

unsigned Solver::milliseconds() const {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - std::chrono::steady_clock::now()).count();
    // At least 1: cvc5 reads a limit of 0 as none.
    return static_cast<unsigned>(std::clamp<long long>(left, 1, kCvc5QueryMilliseconds));
}

std::vector<z3::expr> Solver::formula_of(const std::vector<z3::expr>& conditions) const {
    std::vector<z3::expr> formula{abi_};
    formula.insert(formula.end(), conditions.begin(), conditions.end());
    return formula;
}

namespace {

// A query's scope on z3's solver: what it asserts is gone when it ends,
// however it ends.
class Scope {
public:
    explicit Scope(z3::solver& solver) : solver_(solver) { solver_.push(); }
    ~Scope() { solver_.pop(); }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

private:
    z3::solver& solver_;
};

}  // namespace

Solver::Opinion Solver::first(const std::vector<z3::expr>& formula) {
    const Scope scope(first_);
    for (const z3::expr& e : formula) first_.add(e);
    Opinion opinion{first_.check(), std::nullopt, ""};
    if (opinion.result == z3::sat) opinion.model = first_.get_model();
    if (opinion.result == z3::unknown) opinion.reason = "z3: " + first_.reason_unknown();
    return opinion;
}

Solver::Opinion Solver::second(const std::vector<z3::expr>& formula) {
    Second& s = *second_;
    try {
        std::string error;
        std::vector<cvc5::Term> terms;
        for (const z3::expr& e : formula) {
            const std::optional<cvc5::Term> t = s.translate(e, error);
            if (!t) return {z3::unknown, std::nullopt, error};
            terms.push_back(*t);
        }
        if (const unsigned ms = milliseconds(); ms != s.limit) {
            s.solver.setOption("tlimit-per", std::to_string(ms));
            s.limit = ms;
        }
        s.solver.push();
        for (const cvc5::Term& t : terms) s.solver.assertFormula(t);
        const cvc5::Result r = s.solver.checkSat();
        Opinion opinion{r.isSat() ? z3::sat : r.isUnsat() ? z3::unsat : z3::unknown, std::nullopt, ""};
        if (r.isSat()) {
            z3::model model(ctx_);
            for (const z3::expr& c : constants_of(formula)) {
                const cvc5::Term v = s.solver.getValue(s.terms.at(c.id()));
                z3::func_decl decl = c.decl();
                z3::expr value = v.isBooleanValue()
                                     ? ctx_.bool_val(v.getBooleanValue())
                                     : ctx_.bv_val(v.getBitVectorValue(10).c_str(), c.get_sort().bv_size());
                model.add_const_interp(decl, value);
            }
            opinion.model = model;
        }
        if (r.isUnknown()) opinion.reason = "cvc5: " + r.toString();
        s.solver.pop();
        return opinion;
    } catch (const std::exception& e) {
        // Past a failure cvc5 may hold assertions of this query: a fresh one for the next.
        second_ = std::make_unique<Second>();
        return {z3::unknown, std::nullopt, std::string("cvc5: ") + e.what()};
    }
}

void Solver::disagree(const std::string& what) {
    if (disagreements_.size() < kMostDisagreements) {
        disagreements_.push_back({Rule::solvers_agree, what + ", on query " + std::to_string(work_done().queries)});
    }
}

// Both solvers' answer: a model either gives that the formula holds in, or
// both saying unsatisfiable; else none.
Solver::Answer Solver::decide(const std::vector<z3::expr>& formula) {
    if (expired()) return {z3::unknown, std::nullopt, "past the proof's deadline"};
    const Opinion z3 = first(formula);
    const Opinion cvc5 = second(formula);
    const bool z3_shows = z3.result == z3::sat && z3.model && replays(*z3.model, formula);
    const bool cvc5_shows = !z3_shows && cvc5.result == z3::sat && cvc5.model && replays(*cvc5.model, formula);
    if (z3_shows || cvc5_shows) {
        const z3::model& model = z3_shows ? *z3.model : *cvc5.model;
        const std::uint64_t witness = model.eval(witness_, true).get_numeral_uint64();
        const Opinion& other = z3_shows ? cvc5 : z3;
        if (other.result != z3::sat && other.result != z3::unknown) {
            disagree(std::string(z3_shows ? "cvc5" : "z3") + " answers unsat, " + (z3_shows ? "z3" : "cvc5") +
                     " sat with a model the query holds in (raw " + hex(witness) + ")");
        }
        if (z3_shows && cvc5.result == z3::sat && cvc5.model && !replays(*cvc5.model, formula)) {
            disagree("cvc5 answers sat with a model the query does not hold in; z3's holds (raw " + hex(witness) + ")");
        }
        return {z3::sat, witness, ""};
    }
    if (z3.result == z3::sat || cvc5.result == z3::sat) {
        const std::string liar = z3.result == z3::sat && cvc5.result == z3::sat ? "z3 and cvc5 answer"
                                 : z3.result == z3::sat                         ? "z3 answers"
                                                                                : "cvc5 answers";
        disagree(liar + " sat with a model the query does not hold in; z3 " + name_of(z3.result) + ", cvc5 " +
                 name_of(cvc5.result));
        return {z3::unknown, std::nullopt, "the solvers disagree"};
    }
    if (z3.result == z3::unsat && cvc5.result == z3::unsat) return {z3::unsat, std::nullopt, ""};
    return {z3::unknown, std::nullopt, z3.result == z3::unknown ? z3.reason : cvc5.reason};
}

Solver::Answer Solver::ask(const std::vector<z3::expr>& conditions, const z3::expr& query) {
    ++work_done().queries;
    std::vector<z3::expr> formula = formula_of(conditions);
    formula.push_back(query);
    return decide(formula);
}

// Whether cvc5 finds `formula`, which z3 found unsatisfiable, unsatisfiable too.
bool Solver::confirmed(const std::vector<z3::expr>& formula, const std::string& what) {
    if (expired()) return false;
    const Opinion cvc5 = second(formula);
    if (cvc5.result == z3::unsat) return true;
    if (cvc5.result == z3::unknown) return false;
    if (cvc5.model && replays(*cvc5.model, formula)) {
        disagree("z3 answers unsat, cvc5 sat with a model the query holds in (raw " +
                 hex(cvc5.model->eval(witness_, true).get_numeral_uint64()) + "), " + what);
    } else {
        disagree("cvc5 answers sat with a model the query does not hold in, " + what);
    }
    return false;
}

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

// Plain queries on z3's solver, which holds the conditions, no optimizer.
// In the order the bound is sought ("rank": the value itself for the
// least, its distance from the top for the largest): the candidates the
// conditions' constants give are searched first, then what is left is
// halved, each model taken where it falls. `found`: a witness known, or
// none; the bound's witness when sat. For the routine's paths, a few
// queries; for any, at most about 70.
z3::check_result Solver::search(const std::vector<z3::expr>& conditions, bool least, std::optional<Witness>& found) {
    const unsigned width = witness_.get_sort().bv_size();
    const std::uint64_t top = width >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << width) - 1;
    auto rank = [&](std::uint64_t v) { return least ? v : top - v; };  // its own inverse
    // Whether some witness of rank at most `r` holds; its model into `found`.
    auto holds_within = [&](std::optional<std::uint64_t> r) -> std::optional<bool> {
        ++work_done().queries;
        if (expired()) return std::nullopt;
        z3::expr_vector assumption(ctx_);
        if (r) {
            const z3::expr bound = ctx_.bv_val(rank(*r), width);
            assumption.push_back(least ? z3::ule(witness_, bound) : z3::uge(witness_, bound));
        }
        const z3::check_result result = first_.check(assumption);
        if (result == z3::unknown) return std::nullopt;
        if (result == z3::sat) {
            const z3::model model = first_.get_model();
            found = Witness{model, model.eval(witness_, true).get_numeral_uint64()};
        }
        return result == z3::sat;
    };
    if (!found) {
        const std::optional<bool> any = holds_within(std::nullopt);
        if (!any) return z3::unknown;
        if (!*any) return z3::unsat;
    }
    // No witness of rank below `floor`; one of rank `rank(found->value)`.
    std::uint64_t floor = 0;
    std::vector<std::uint64_t> ranks;
    for (const std::uint64_t v : candidates(conditions, width, top)) ranks.push_back(rank(v));
    std::sort(ranks.begin(), ranks.end());
    ranks.erase(std::unique(ranks.begin(), ranks.end()), ranks.end());
    std::size_t low = 0, high = ranks.size();
    while (low < high && floor < rank(found->value)) {
        const std::size_t middle = low + (high - low) / 2;
        if (ranks[middle] >= rank(found->value)) {
            high = middle;
            continue;
        }
        const std::optional<bool> within = holds_within(ranks[middle]);
        if (!within) return z3::unknown;
        if (*within) {
            high = middle;
        } else {
            floor = std::max(floor, ranks[middle] + 1);
            low = middle + 1;
        }
    }
    while (floor < rank(found->value)) {
        const std::uint64_t middle = floor + (rank(found->value) - floor) / 2;
        const std::optional<bool> within = holds_within(middle);
        if (!within) return z3::unknown;
        if (!*within) floor = middle + 1;
    }
    return z3::sat;
}

// Both bounds found by z3 on one scope of its solver, the largest search
// starting from the least's witness; z3's models of them, replayed, show
// the witness takes them.
InputRange Solver::bounds(const std::vector<z3::expr>& conditions) {
    const Scope scope(first_);
    first_.add(abi_);
    for (const z3::expr& c : conditions) first_.add(c);
    std::optional<Witness> least;
    const z3::check_result any = search(conditions, true, least);
    if (any != z3::sat) return {any == z3::unsat ? InputRange::none : InputRange::unknown};
    std::optional<Witness> most = least;
    if (search(conditions, false, most) == z3::unknown) return {};
    const std::vector<z3::expr> formula = formula_of(conditions);
    for (const auto& [which, w] : {std::pair{"least", &*least}, std::pair{"largest", &*most}}) {
        if (!replays(w->model, formula)) {
            disagree(std::string("z3 answers sat with a model the query does not hold in, for the ") + which +
                     " input " + hex(w->value));
            return {};
        }
    }
    return {InputRange::range, least->value, most->value};
}

z3::expr Solver::within(const InputRange& bounds) const {
    if (bounds.kind != InputRange::range) return ctx_.bool_val(false);
    const unsigned width = witness_.get_sort().bv_size();
    return z3::uge(witness_, ctx_.bv_val(bounds.least, width)) && z3::ule(witness_, ctx_.bv_val(bounds.most, width));
}

InputRange Solver::confirm(const std::vector<z3::expr>& conditions, const InputRange& bounds) {
    if (bounds.kind == InputRange::unknown) return bounds;
    std::vector<z3::expr> beyond = formula_of(conditions);
    beyond.push_back(!within(bounds));
    const std::string what = bounds.kind == InputRange::none
                                 ? "the inputs of the path"
                                 : "beyond z3's inputs " + hex(bounds.least) + " to " + hex(bounds.most);
    return confirmed(beyond, what) ? bounds : InputRange{};
}

}  // namespace syscall_ret::verify
