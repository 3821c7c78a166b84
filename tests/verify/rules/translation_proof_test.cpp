// SPDX-License-Identifier: MIT
// The translation proof against hand-written forms of the routine, each with
// the object contract's rules of the routine's own symbols and section: they
// accept the right one and name the broken rule, or an input that breaks it,
// for each fault, as the line above each form in prover_fixtures.S says.
#include <elf.h>
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "tests/verify/fixtures/fixtures.h"
#include "tests/verify/symbolic/lying_solver.h"
#include "tests/verify/x86/lying_decoder.h"
#include "verify/command/check_object.h"
#include "verify/elf/elf_view.h"
#include "verify/report/hex.h"
#include "verify/report/violation.h"
#include "verify/rules/compilers.h"
#include "verify/rules/routine_facts.h"
#include "verify/rules/translation_proof.h"
#include "verify/symbolic/routine_code.h"

namespace syscall_ret::verify {
namespace {

// The facts of a fixture: the routine's, but for its name and section.
RoutineFacts fixture_facts(const std::string& routine) {
    RoutineFacts facts = syscall_ret_facts();
    facts.symbol = routine;
    facts.section = ".text." + routine;
    return facts;
}

// The proof's rules, and the contract's of the routine's own symbols and
// section; the other rules are of the whole object, which holds every form.
bool routine_rule(Rule rule) {
    return rule_heading(rule) == "translation proof" || rule == Rule::routine_symbol || rule == Rule::routine_section ||
           rule == Rule::helpers || rule == Rule::section_group;
}

// The whole check of one form, as the command runs it, with GCC's ceilings
// or none: the violations of those rules.
struct Checked {
    std::vector<Violation> violations;
    std::size_t paths = 0;
};

Checked check(const ElfView& elf, const RoutineFacts& facts, bool gcc_ceilings) {
    VerifyOptions options;
    options.ceilings = gcc_ceilings;
    options.compiler = "gcc";
    const Verdict verdict = check_routine(elf, PROVER_FIXTURES, "", facts, options);
    EXPECT_EQ(verdict.error, "");
    Checked out;
    for (const Violation& v : verdict.broken) {
        if (routine_rule(v.rule)) out.violations.push_back(v);
    }
    out.paths = verdict.paths.size();
    return out;
}

std::string all_of(const std::vector<Violation>& violations) {
    std::string all;
    for (const Violation& v : violations) {
        all += std::string(rule_name(v.rule)) + (v.at ? " at +" + hex(*v.at) : "") + ": " + describe(v) + "\n";
    }
    return all;
}

bool matches(const Violation& v, const ProofForm& e) {
    return v.rule == e.rule && (!e.at || v.at == e.at) && (!e.input || v.input == e.input);
}

// Each form's check: no violation and two paths for a right form, or the
// expected violation among those reported, as the line above the form says.
class TranslationProof : public testing::TestWithParam<ProofForm> {};

TEST_P(TranslationProof, NamesTheBrokenRule) {
    const ProofForm& f = GetParam();
    ASSERT_EQ(f.error, "");
    std::string error;
    const ElfView elf = read_elf(PROVER_FIXTURES, error);
    ASSERT_EQ(error, "");
    ASSERT_NE(elf.section_named(".text." + f.form), nullptr) << "no form " << f.form;

    const Checked checked = check(elf, fixture_facts(f.form), f.ceilings);

    if (!f.rule) {
        EXPECT_EQ(all_of(checked.violations), "");
        EXPECT_EQ(checked.paths, 2U);
        return;
    }
    bool found = false;
    for (const Violation& v : checked.violations) {
        found = found || matches(v, f);
        // The two decoders and the two solvers agree on every form, right or wrong.
        EXPECT_TRUE(v.rule != Rule::decoders_agree && v.rule != Rule::solvers_agree) << describe(v);
    }
    EXPECT_TRUE(found) << "expected: " << rule_name(*f.rule) << (f.at ? " at +" + hex(*f.at) : "")
                       << (f.input ? " for raw " + hex(*f.input) : "") << "\nreported:\n"
                       << all_of(checked.violations);
}

INSTANTIATE_TEST_SUITE_P(HandWrittenForms, TranslationProof, testing::ValuesIn(proof_forms()),
                         [](const testing::TestParamInfo<ProofForm>& param) { return param.param.name; });

// Every form of the object has its expectation: a form without one would
// be assembled and never checked.
TEST(TranslationProofForms, EachFormHasItsExpectation) {
    std::string error;
    const ElfView elf = read_elf(PROVER_FIXTURES, error);
    ASSERT_EQ(error, "");
    std::set<std::string> expected;
    for (const ProofForm& f : proof_forms()) expected.insert(f.form);
    std::size_t forms = 0;
    for (const ElfSymbol& s : elf.symbols) {
        if (s.type != STT_FUNC || s.bind == STB_LOCAL || elf.section_name(s) != ".text." + s.name) continue;
        ++forms;
        EXPECT_TRUE(expected.count(s.name)) << "no \"# expect " << s.name << ": ...\" line";
    }
    EXPECT_GT(forms, 70U);
}

// A local symbol of the routine's name in another section: the linker binds
// callers of the name in that object to whichever it sees first.
TEST(RoutineSymbol, RefusesASecondSymbolOfTheRoutinesName) {
    std::string error;
    ElfView elf = read_elf(PROVER_FIXTURES, error);
    ASSERT_EQ(error, "");
    const RoutineFacts facts = fixture_facts("right");
    ASSERT_EQ(all_of(check(elf, facts, false).violations), "");
    ElfSymbol decoy{};
    for (const ElfSymbol& s : elf.symbols) {
        if (s.name == "right") decoy = s;
    }
    decoy.bind = STB_LOCAL;
    decoy.section_index = elf.section_named(".text.unaligned_call")->index;
    elf.symbols.insert(elf.symbols.begin(), decoy);

    const std::vector<Violation> found = check(elf, facts, false).violations;
    bool two_symbols = false;
    for (const Violation& v : found) {
        two_symbols =
            two_symbols || (v.rule == Rule::routine_symbol && v.what == "2 symbols are named right, not exactly one");
    }
    EXPECT_TRUE(two_symbols) << all_of(found);
}

// The accessor's call relocated against a section that bears the accessor's
// name: the relocation's symbol, found by its index, is the section's.
TEST(RoutineCode, TakesARelocationsSymbolByItsIndex) {
    std::string error;
    ElfView elf = read_elf(PROVER_FIXTURES, error);
    ASSERT_EQ(error, "");
    const std::size_t text = elf.section_named(".text.right")->index;
    ElfSymbol section_symbol{};
    for (const ElfSymbol& s : elf.symbols) {
        if (s.name == "right") section_symbol = s;
    }
    section_symbol.name = "";
    section_symbol.type = STT_SECTION;
    section_symbol.bind = STB_LOCAL;
    section_symbol.value = 0;
    section_symbol.index = elf.symbols.size() + 1;
    elf.symbols.push_back(section_symbol);
    RoutineFacts facts = fixture_facts("right");
    facts.section = facts.accessor;
    for (ElfSection& s : elf.sections) {
        if (s.index == text) s.name = facts.section;
    }
    for (ElfRelocation& r : elf.relocations) {
        if (r.target_section == text) r.symbol_index = section_symbol.index;
    }

    const std::vector<Violation> found = check(elf, facts, false).violations;

    bool call_of_a_section = false;
    for (const Violation& v : found) {
        call_of_a_section = call_of_a_section || (v.rule == Rule::code_relocations && v.at == 0x11 &&
                                                  v.what.rfind("call of a section", 0) == 0);
    }
    EXPECT_TRUE(call_of_a_section) << all_of(found);
}

// The ceilings come from the compiler the object names and its IBT mark.
struct CeilingsCase {
    const char* name;
    const char* comment;  // the .comment section's strings
    bool ibt;
    std::optional<PathCeilings> ceilings;
};

const CeilingsCase kCeilingsCases[] = {
    {"gcc", "GCC: (Debian 12.2.0-14) 12.2.0", false, PathCeilings{4, 12, 2}},
    {"gcc_with_ibt", "GCC: (Debian 12.2.0-14) 12.2.0", true, PathCeilings{5, 13, 2}},
    {"clang", "Debian clang version 14.0.6", false, PathCeilings{4, 10, 2}},
    {"clang_with_ibt", "Debian clang version 14.0.6", true, PathCeilings{5, 11, 2}},
    {"unknown_compiler", "Some other compiler 1.0", false, std::nullopt},
};

void PrintTo(const CeilingsCase& c, std::ostream* os) { *os << c.name; }

class PromisedCeilings : public testing::TestWithParam<CeilingsCase> {};

TEST_P(PromisedCeilings, FollowTheCompilerAndTheIbtMark) {
    const CeilingsCase& c = GetParam();
    ElfView elf;
    const std::string comment = std::string(c.comment) + '\0';
    elf.sections.push_back({1,
                            ".comment",
                            SHT_PROGBITS,
                            0,
                            comment.size(),
                            {reinterpret_cast<const unsigned char*>(comment.data()), comment.size()}});
    elf.x86_features =
        c.ibt ? GNU_PROPERTY_X86_FEATURE_1_IBT | GNU_PROPERTY_X86_FEATURE_1_SHSTK : GNU_PROPERTY_X86_FEATURE_1_SHSTK;
    std::string error;

    const std::optional<std::string> compiler = compiler_of(elf, error);
    const std::optional<PathCeilings> ceilings =
        compiler ? promised_ceilings(syscall_ret_facts(), *compiler, elf, error) : std::nullopt;

    ASSERT_EQ(ceilings.has_value(), c.ceilings.has_value()) << error;
    if (!ceilings) {
        EXPECT_NE(error, "");
        return;
    }
    EXPECT_EQ(ceilings->success_instructions, c.ceilings->success_instructions);
    EXPECT_EQ(ceilings->failure_instructions, c.ceilings->failure_instructions);
    EXPECT_EQ(ceilings->failure_stack_writes, c.ceilings->failure_stack_writes);
}

INSTANTIATE_TEST_SUITE_P(Compilers, PromisedCeilings, testing::ValuesIn(kCeilingsCases),
                         [](const testing::TestParamInfo<CeilingsCase>& param) {
                             return std::string(param.param.name);
                         });

// The right form proved with a decoder or a solver that lies: the lie is
// caught by the rule that the two must agree, at the instruction when given.
struct LieCase {
    const char* name;
    std::function<Opinions()> opinions;
    Rule rule;
    std::optional<std::uint64_t> at = std::nullopt;
};

Opinions lying_solver(LyingSolver::Liar liar, LyingSolver::Lie lie) {
    Opinions o;
    o.solver = [liar, lie](z3::context& ctx, const z3::expr& abi, const z3::expr& witness,
                           std::chrono::steady_clock::time_point deadline) {
        return std::make_unique<LyingSolver>(ctx, abi, witness, deadline, liar, lie);
    };
    return o;
}

// A solver that gives up on every path's inputs: the proof is then not complete.
class GivesUpOnInputs : public Solver {
public:
    using Solver::Solver;
    InputRange bounds(const std::vector<z3::expr>&) override { return {}; }
};

const LieCase kLieCases[] = {
    {"decoder_misreads_the_length",
     [] {
         Opinions o;
         o.decoder = [] { return std::make_unique<x86::LyingDecoder>([](x86::Reading& r) { r.length += 1; }); };
         return o;
     },
     Rule::decoders_agree, 0x0},
    {"cvc5_denies_every_model", [] { return lying_solver(LyingSolver::kCvc5, deny_every_model); }, Rule::solvers_agree},
    {"cvc5_invents_models", [] { return lying_solver(LyingSolver::kCvc5, invent_models); }, Rule::solvers_agree},
    {"z3_invents_models", [] { return lying_solver(LyingSolver::kZ3, invent_models); }, Rule::solvers_agree},
    {"solver_gives_up_on_the_inputs",
     [] {
         Opinions o;
         o.solver = [](z3::context& ctx, const z3::expr& abi, const z3::expr& witness,
                       std::chrono::steady_clock::time_point deadline) {
             return std::make_unique<GivesUpOnInputs>(ctx, abi, witness, deadline);
         };
         return o;
     },
     Rule::complete},
};

void PrintTo(const LieCase& c, std::ostream* os) { *os << c.name; }

class LyingOpinions : public testing::TestWithParam<LieCase> {};

TEST_P(LyingOpinions, AreCaught) {
    const LieCase& c = GetParam();
    std::string error;
    const ElfView elf = read_elf(PROVER_FIXTURES, error);
    ASSERT_EQ(error, "");
    const RoutineFacts facts = fixture_facts("right");
    const RoutineCode code = routine_code(elf, facts.section, facts.symbol, error);
    ASSERT_EQ(error, "");
    Explorer explorer(code, facts.accessor, c.opinions());
    ::syscall_ret::verify::TranslationProof proof(explorer, facts, std::nullopt);  // not this file's test of that name
    std::vector<Violation> found = explorer.run({&proof});
    proof.finish(found);
    bool caught = false;
    for (const Violation& v : found) caught = caught || (v.rule == c.rule && (!c.at || v.at == c.at));
    EXPECT_TRUE(caught) << "expected: " << rule_name(c.rule) << "\nreported:\n" << all_of(found);
}

INSTANTIATE_TEST_SUITE_P(Liars, LyingOpinions, testing::ValuesIn(kLieCases),
                         [](const testing::TestParamInfo<LieCase>& param) { return std::string(param.param.name); });

// Each of the proof's rules is shown broken by one of the forms above, or by a liar.
TEST(TranslationProofForms, BreakEveryRule) {
    std::set<Rule> broken;
    for (const LieCase& c : kLieCases) broken.insert(c.rule);
    for (const ProofForm& f : proof_forms()) {
        if (f.rule) broken.insert(*f.rule);
    }
    for (unsigned r = 0; r < kRuleCount; ++r) {
        const Rule rule = static_cast<Rule>(r);
        if (rule_heading(rule) == "translation proof") {
            EXPECT_TRUE(broken.count(rule)) << "no form breaks: " << rule_name(rule);
        }
    }
}

// docs/verifier.md's table of the ceilings is the facts' own.
TEST(PromisedCeilings, AreDocumentedAsTheFactsHaveThem) {
    std::ifstream in(SOURCE_DIR "/docs/verifier.md");
    const std::string doc((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_NE(doc, "");
    for (const CompilerCeilings& c : syscall_ret_facts().ceilings) {
        const std::string row = "| " + std::string(c.compiler == "gcc" ? "GCC" : c.compiler) + " | " +
                                std::to_string(c.ceilings.success_instructions) + " instructions | " +
                                std::to_string(c.ceilings.failure_instructions) + " instructions, " +
                                std::to_string(c.ceilings.failure_stack_writes) + " stack writes |";
        EXPECT_NE(doc.find(row), std::string::npos) << "docs/verifier.md has no row " << row;
    }
}

// A returned path's claims are decided together, at its return: what breaks
// them is still reported in the order the proof makes its checks, a claim's
// finding among the reports made between them.
struct OrderCase {
    const char* form;
    std::vector<std::pair<Rule, const char*>> findings;  // each rule, and how its message starts
};

const OrderCase kOrderCases[] = {
    {"unbalanced_stack",
     {{Rule::returns_to_caller, "returns elsewhere than to its caller"},
      {Rule::returns_to_caller, "stack pointer not 8 above its entry value"},
      {Rule::callee_saved, "callee-saved rbx changed"}}},
    {"stack_8_misplaced",
     {{Rule::errno_store, "the stored error number is not the low 32 bits of -raw"},
      {Rule::ceilings, "failure path: 13 instructions"},
      {Rule::ceilings, "failure path: 3 stack writes"}}},
    {"threshold_off_by_one",
     {{Rule::result, "rax is not the translated result"},
      {Rule::success_inputs, "no error number stored for a raw result in the error range"}}},
};

TEST(TranslationProofFindings, ComeInTheOrderOfTheChecks) {
    std::string error;
    const ElfView elf = read_elf(PROVER_FIXTURES, error);
    ASSERT_EQ(error, "");
    for (const OrderCase& c : kOrderCases) {
        const Checked checked = check(elf, fixture_facts(c.form), true);
        ASSERT_EQ(checked.violations.size(), c.findings.size()) << c.form << ":\n" << all_of(checked.violations);
        for (std::size_t i = 0; i < c.findings.size(); ++i) {
            const Violation& v = checked.violations[i];
            EXPECT_TRUE(v.rule == c.findings[i].first && v.what.rfind(c.findings[i].second, 0) == 0)
                << c.form << ", finding " << i << ":\n"
                << all_of(checked.violations);
        }
    }
}

}  // namespace
}  // namespace syscall_ret::verify
