// SPDX-License-Identifier: MIT
// The translation proof against hand-written forms of the routine, each with
// the object contract's rules of the routine's own symbols and section: they
// accept the right one and name the broken rule, or an input that breaks it,
// for each fault.
#include <elf.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "verify/command/check_object.h"
#include "verify/elf/elf_view.h"
#include "verify/report/hex.h"
#include "verify/report/violation.h"
#include "verify/rules/compilers.h"
#include "verify/rules/routine_facts.h"
#include "verify/symbolic/solver.h"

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

// What must be among the violations: a rule, where the form breaks it when
// that is known, and the input that shows it when that is the point.
struct Expected {
    Rule rule;
    std::optional<std::uint64_t> at = std::nullopt;
    std::optional<std::uint64_t> input = std::nullopt;
};

struct Case {
    const char* routine;
    std::optional<Expected> expected;  // none for a right form
    bool ceilings = false;             // held to GCC's ceilings
    const char* name = nullptr;        // of the test, when not the routine's
};

const Case kCases[] = {
    {"right", std::nullopt},
    {"right", std::nullopt, true, "right_within_ceilings"},
    {"unaligned_call", Expected{Rule::aligned_call, 0x12}},
    {"parked_in_callers_frame", Expected{Rule::stack_frame}},
    {"success_store", Expected{Rule::success_path}},
    {"two_accessor_calls", Expected{Rule::accessor_once}},
    {"store_64", Expected{Rule::errno_store}},
    {"store_16", Expected{Rule::errno_store}},
    {"threshold_off_by_one", Expected{Rule::success_inputs, 0xc, 0xfffffffffffff001}},
    {"signed_test", Expected{Rule::failure_inputs}},
    {"reads_the_slot", Expected{Rule::loads}},
    {"wrong_sign", Expected{Rule::errno_store}},
    {"result_in_32_bits", Expected{Rule::result}},
    {"unbalanced_stack", Expected{Rule::returns_to_caller}},
    {"tail_jump_to_accessor", Expected{Rule::code_relocations}},
    {"unmodelled_instruction", Expected{Rule::accepted_code, 0x0}},
    // The stack.
    {"store_far_below", Expected{Rule::stack_frame, 0xe}},
    {"store_through_index", Expected{Rule::stack_frame, 0x18}},
    {"two_page_frame", Expected{Rule::stack_frame, 0xe}},
    {"kept_below_red_zone", Expected{Rule::errno_store}},
    {"stack_pointer_above_entry", Expected{Rule::stack_frame, 0x0}},
    {"success_in_red_zone", std::nullopt},
    {"success_in_red_zone", Expected{Rule::ceilings}, true, "success_in_red_zone_within_ceilings"},
    // Exact forms.
    {"operand_size_push", Expected{Rule::accepted_code, 0xd}},
    {"operand_size_ret", Expected{Rule::accepted_code, 0xc}},
    {"locked_nop", Expected{Rule::accepted_code, 0x0}},
    {"address_size_lea", Expected{Rule::accepted_code, 0xe}},
    {"shift_by_zero", Expected{Rule::accepted_code, 0x0}},
    {"shift_by_register", Expected{Rule::accepted_code, 0x0}},
    // A return address a call into the section pushed.
    {"forged_return", Expected{Rule::stack_frame, 0x2d}},
    // Relocations.
    {"call_addend_off", Expected{Rule::code_relocations, 0x11}},
    {"relocation_off_by_one", Expected{Rule::code_relocations, 0x11}},
    {"reads_other_data", Expected{Rule::code_relocations, 0xe}},
    // Symbols.
    {"weak_helper", Expected{Rule::helpers}},
    {"exported_helper", Expected{Rule::helpers}},
    {"not_hidden", Expected{Rule::routine_symbol}},
    {"in_comdat_group", Expected{Rule::section_group}},
    {"named_twice", Expected{Rule::routine_section}},
    // The budget.
    {"loops_on_the_raw_result", Expected{Rule::complete}},
    // Ceilings: a call into the helper is right, but not within the ceilings.
    {"calls_its_helper", std::nullopt},
    {"calls_its_helper", Expected{Rule::ceilings}, true, "calls_its_helper_above_ceiling"},
    {"calls_its_helper", Expected{Rule::failure_calls}, true, "calls_its_helper_calls_into_the_section"},
    {"three_stack_writes", std::nullopt},
    {"three_stack_writes", Expected{Rule::ceilings}, true, "three_stack_writes_above_ceiling"},
    // The paths together.
    {"never_fails", Expected{Rule::some_failure}},
    // A flag the architecture leaves undefined reaches no verdict.
    {"undefined_overflow", Expected{Rule::success_inputs}},
    {"always_fails", Expected{Rule::some_success}},
};

// The case's own name, else its routine's.
std::string case_name(const Case& c) { return c.name != nullptr ? c.name : c.routine; }

void PrintTo(const Case& c, std::ostream* os) { *os << case_name(c); }

bool matches(const Violation& v, const Expected& e) {
    return v.rule == e.rule && (!e.at || v.at == e.at) && (!e.input || v.input == e.input);
}

// The check of one form: no violation and two paths for a right form, or
// the expected violation among those reported.
void expect_rule(const std::string& routine, const std::optional<Expected>& expected, bool ceilings) {
    std::string error;
    const ElfView elf = read_elf(PROVER_FIXTURES, error);
    ASSERT_EQ(error, "");

    const Checked checked = check(elf, fixture_facts(routine), ceilings);

    if (!expected) {
        EXPECT_EQ(all_of(checked.violations), "");
        EXPECT_EQ(checked.paths, 2U);
        return;
    }
    bool found = false;
    for (const Violation& v : checked.violations) found = found || matches(v, *expected);
    EXPECT_TRUE(found) << "expected: " << rule_name(expected->rule)
                       << (expected->at ? " at +" + hex(*expected->at) : "") << "\nreported:\n"
                       << all_of(checked.violations);
}

class TranslationProof : public testing::TestWithParam<Case> {};

TEST_P(TranslationProof, NamesTheBrokenRule) {
    const Case& c = GetParam();
    expect_rule(c.routine, c.expected, c.ceilings);
}

INSTANTIATE_TEST_SUITE_P(HandWrittenForms, TranslationProof, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& param) { return case_name(param.param); });

// The prover's own rules, one fixture per register, flag, width and side,
// each made by a macro of the fixtures.
struct RuleCase {
    std::string routine;
    std::optional<Expected> expected;  // none for a right form
};

std::vector<RuleCase> rule_cases() {
    std::vector<RuleCase> cases;
    for (const char* reg : {"rbx", "rbp", "r12", "r13", "r14", "r15"}) {
        cases.push_back({std::string("saved_") + reg, std::nullopt});
        cases.push_back({std::string("unsaved_") + reg, Expected{Rule::callee_saved}});
    }
    for (const char* reg : {"rcx", "rdx", "rsi", "rdi", "r8", "r9", "r10", "r11"}) {
        cases.push_back({std::string("caller_saved_") + reg, Expected{Rule::errno_store}});
    }
    for (const char* condition : {"nz", "ns", "no", "c"}) {
        cases.push_back({std::string("flag_kept_") + condition, Expected{Rule::result}});
    }
    for (const char* width : {"8", "4", "2", "1"}) {
        cases.push_back({std::string("stack_") + width, std::nullopt});
        cases.push_back({std::string("stack_") + width + "_misplaced", Expected{Rule::errno_store}});
    }
    cases.push_back({"taken_side_holds", std::nullopt});
    cases.push_back({"fallen_through_side_holds", std::nullopt});
    return cases;
}

void PrintTo(const RuleCase& c, std::ostream* os) { *os << c.routine; }

class ProverRule : public testing::TestWithParam<RuleCase> {};

TEST_P(ProverRule, HoldsOnItsFixture) { expect_rule(GetParam().routine, GetParam().expected, false); }

INSTANTIATE_TEST_SUITE_P(GeneratedForms, ProverRule, testing::ValuesIn(rule_cases()),
                         [](const testing::TestParamInfo<RuleCase>& param) { return param.param.routine; });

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
        call_of_a_section = call_of_a_section ||
                            (matches(v, {Rule::code_relocations, 0x11}) && v.what.rfind("call of a section", 0) == 0);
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
    elf.sections.push_back({1, ".comment", SHT_PROGBITS, 0, comment.size(), {comment.begin(), comment.end()}});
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

// Each of the proof's rules is shown broken by one of the forms above.
TEST(TranslationProofForms, BreakEveryRule) {
    std::set<Rule> broken;
    for (const Case& c : kCases) {
        if (c.expected) broken.insert(c.expected->rule);
    }
    for (const RuleCase& c : rule_cases()) {
        if (c.expected) broken.insert(c.expected->rule);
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

}  // namespace
}  // namespace syscall_ret::verify
