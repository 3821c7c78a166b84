// SPDX-License-Identifier: MIT
// The translation proof against hand-written forms of the routine, each with
// the object contract's rules of the routine's own symbols and section: they
// accept the right one and name the broken rule, or an input that breaks it,
// for each fault.
#include <elf.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "verify/elf_view.h"
#include "verify/object_contract.h"
#include "verify/routine_code.h"
#include "verify/routine_facts.h"
#include "verify/translation_proof.h"

namespace syscall_ret::verify {
namespace {

// The routine's ceilings as GCC builds it, without indirect-branch tracking.
const PathCeilings kGccCeilings = [] {
    std::string error;
    return *promised_ceilings(syscall_ret_facts(), "gcc", ElfView{}, error);
}();

// The facts of a fixture: the routine's, but for its name and section.
RoutineFacts fixture_facts(const std::string& routine) {
    RoutineFacts facts = syscall_ret_facts();
    facts.symbol = routine;
    facts.section = ".text." + routine;
    return facts;
}

// The contract's rules of the routine's own symbols and section; the other
// rules are of the whole object, which holds every fixture.
bool routine_rule(const std::string& rule) {
    return rule == contract::kRoutineSymbol || rule == contract::kRoutineSection || rule == contract::kHelpers ||
           rule == contract::kGroup;
}

// Every violation of those rules and of the proof, one a line.
std::string violations(const ElfView& elf, const RoutineFacts& facts, std::optional<PathCeilings> ceilings,
                       std::size_t* paths = nullptr) {
    std::string all;
    for (const std::string& v : object_contract_violations(elf, facts)) {
        if (routine_rule(violated_rule(v))) all += v + "\n";
    }
    std::string error;
    const RoutineCode code = routine_code(elf, facts, error);
    if (!error.empty()) return all + error + "\n";
    const Proof proof = prove_translation(code, facts, ceilings);
    for (const std::string& v : proof.violations) all += v + "\n";
    if (paths != nullptr) *paths = proof.paths.size();
    return all;
}

struct Case {
    const char* routine;
    const char* rule;  // a part of the violation that must be reported; empty for a right form
    std::optional<PathCeilings> ceilings = std::nullopt;
    const char* name = nullptr;  // of the test, when not the routine's
};

const Case kCases[] = {
    {"right", ""},
    {"right", "", kGccCeilings, "right_within_ceilings"},
    {"unaligned_call", "stack not 16-byte aligned at the call of ___errno_location"},
    {"parked_in_callers_frame", "store at or above the return address"},
    {"success_store", "store outside the stack frame on the success path"},
    {"two_accessor_calls", "___errno_location called 2 times"},
    {"store_64", "the errno store is 8 bytes wide, not 4"},
    {"store_16", "the errno store is 2 bytes wide, not 4"},
    {"threshold_off_by_one",
     "no error number stored for a raw result in the error range, on the path that returns "
     "at +0xc (ret), for raw 0xfffffffffffff001"},
    {"signed_test", "the accessor is called for a successful raw result"},
    {"reads_the_slot", "load of the errno slot"},
    {"wrong_sign", "the stored error number is not the low 32 bits of -raw"},
    {"result_in_32_bits", "rax is not the translated result"},
    {"unbalanced_stack", "returns elsewhere than to its caller"},
    {"tail_jump_to_accessor", "jump leaves the section for ___errno_location"},
    {"unmodelled_instruction", "unmodelled instruction at +0x0 (bsf rax, rdi)"},
    // The stack.
    {"store_far_below", "store more than 128 bytes below the stack pointer, where a signal handler may write, at +0xe"},
    {"store_through_index", "store at or above the return address at +0x18 (mov qword ptr [rsp + rbx], rdi)"},
    {"two_page_frame", "frame larger than 4096 bytes (no stack probes) after +0xe (sub rsp, 0x2000)"},
    {"kept_below_red_zone", "the stored error number is not the low 32 bits of -raw"},
    {"stack_pointer_above_entry", "stack pointer above its entry value after +0x0 (add rsp, 8)"},
    {"success_in_red_zone", "", std::nullopt},
    {"success_in_red_zone", "success path: memory access at +0x0 (mov qword ptr [rsp - 8], rdi)", kGccCeilings,
     "success_in_red_zone_within_ceilings"},
    // Exact forms.
    {"operand_size_push", "unmodelled instruction at +0xd (push bx)"},
    {"operand_size_ret", "unmodelled instruction at +0xc (ret): form \"66 ret\""},
    {"locked_nop", "undecodable bytes at +0x0"},
    {"address_size_lea", "unmodelled instruction at +0xe (lea rbx, [edi])"},
    {"shift_by_zero", "unmodelled instruction at +0x0 (shl rdi, 0x40)"},
    {"shift_by_register", "unmodelled instruction at +0x0 (shl rdi, cl)"},
    // A return address a call into the section pushed.
    {"forged_return",
     "load of the return address pushed by the call at +0x11 (call 0x2d) at +0x2d (add qword ptr [rsp], 5)"},
    // Relocations.
    {"call_addend_off",
     "the call of ___errno_location at +0x11 (call 0x16) is relocated by R_X86_64_PLT32 against "
     "___errno_location at +0x12 (addend 0), not R_X86_64_PLT32 or R_X86_64_PC32 with addend -4"},
    {"relocation_off_by_one", "R_X86_64_PLT32 against ___errno_location at +0x13 patches the instruction at +0x11"},
    {"reads_other_data", "R_X86_64_PC32 against other_data at +0x10 patches the instruction at +0xe"},
    // Symbols.
    {"weak_helper", "helpers: weak_helper_fail in .text.weak_helper is weak"},
    {"exported_helper", "helpers: exported_helper_fail in .text.exported_helper is global with default visibility"},
    {"not_hidden", "routine symbol: not_hidden has default visibility, not hidden"},
    {"in_comdat_group", "section group: .text.in_comdat_group is flagged as a member of a section group"},
    {"named_twice", "routine section: 2 sections are named .text.named_twice, not exactly one"},
    // The budget.
    {"loops_on_the_raw_result", "proof budget exhausted: more than 64 paths"},
    // Ceilings: a call into the helper is right, but not within the ceilings.
    {"calls_its_helper", ""},
    {"calls_its_helper", "failure path: 15 instructions, ceiling 12", kGccCeilings, "calls_its_helper_above_ceiling"},
    {"calls_its_helper", "call into the section's own code at +0x11 (call 0x22)", kGccCeilings,
     "calls_its_helper_calls_into_the_section"},
    {"three_stack_writes", ""},
    {"three_stack_writes", "failure path: 3 stack writes, ceiling 2", kGccCeilings, "three_stack_writes_above_ceiling"},
};

// The case's own name, else its routine's.
std::string case_name(const Case& c) { return c.name != nullptr ? c.name : c.routine; }

void PrintTo(const Case& c, std::ostream* os) { *os << case_name(c); }

// The proof of one fixture: no violation and two paths for a right form, or
// the expected rule among those reported.
void expect_rule(const std::string& routine, const std::string& rule, std::optional<PathCeilings> ceilings) {
    std::string error;
    const ElfView elf = read_elf(PROVER_FIXTURES, error);
    ASSERT_EQ(error, "");

    std::size_t paths = 0;
    const std::string all = violations(elf, fixture_facts(routine), ceilings, &paths);

    if (rule.empty()) {
        EXPECT_EQ(all, "");
        EXPECT_EQ(paths, 2U);
    } else {
        EXPECT_NE(all.find(rule), std::string::npos) << "expected: " << rule << "\nreported:\n" << all;
    }
}

class TranslationProof : public testing::TestWithParam<Case> {};

TEST_P(TranslationProof, NamesTheBrokenRule) {
    const Case& c = GetParam();
    expect_rule(c.routine, c.rule, c.ceilings);
}

INSTANTIATE_TEST_SUITE_P(HandWrittenForms, TranslationProof, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& param) { return case_name(param.param); });

// The prover's own rules, one fixture per register, flag, width and side,
// each made by a macro of the fixtures.
struct RuleCase {
    std::string routine;
    std::string rule;  // empty for a right form
};

std::vector<RuleCase> rule_cases() {
    std::vector<RuleCase> cases;
    const std::string not_stored = "the stored error number is not the low 32 bits of -raw";
    for (const char* reg : {"rbx", "rbp", "r12", "r13", "r14", "r15"}) {
        cases.push_back({std::string("saved_") + reg, ""});
        cases.push_back({std::string("unsaved_") + reg, std::string("callee-saved ") + reg + " changed"});
    }
    for (const char* reg : {"rcx", "rdx", "rsi", "rdi", "r8", "r9", "r10", "r11"}) {
        cases.push_back({std::string("caller_saved_") + reg, not_stored});
    }
    for (const char* condition : {"nz", "ns", "no", "c"}) {
        cases.push_back({std::string("flag_kept_") + condition, "rax is not the translated result"});
    }
    for (const char* width : {"8", "4", "2", "1"}) {
        cases.push_back({std::string("stack_") + width, ""});
        cases.push_back({std::string("stack_") + width + "_misplaced", not_stored});
    }
    cases.push_back({"taken_side_holds", ""});
    cases.push_back({"fallen_through_side_holds", ""});
    return cases;
}

void PrintTo(const RuleCase& c, std::ostream* os) { *os << c.routine; }

class ProverRule : public testing::TestWithParam<RuleCase> {};

TEST_P(ProverRule, HoldsOnItsFixture) { expect_rule(GetParam().routine, GetParam().rule, std::nullopt); }

INSTANTIATE_TEST_SUITE_P(GeneratedForms, ProverRule, testing::ValuesIn(rule_cases()),
                         [](const testing::TestParamInfo<RuleCase>& param) { return param.param.routine; });

// A local symbol of the routine's name in another section: the linker binds
// callers of the name in that object to whichever it sees first.
TEST(RoutineSymbol, RefusesASecondSymbolOfTheRoutinesName) {
    std::string error;
    ElfView elf = read_elf(PROVER_FIXTURES, error);
    ASSERT_EQ(error, "");
    const RoutineFacts facts = fixture_facts("right");
    ASSERT_EQ(violations(elf, facts, std::nullopt), "");
    ElfSymbol decoy{};
    for (const ElfSymbol& s : elf.symbols) {
        if (s.name == "right") decoy = s;
    }
    decoy.bind = STB_LOCAL;
    decoy.section_index = elf.section_named(".text.unaligned_call")->index;
    elf.symbols.insert(elf.symbols.begin(), decoy);

    const std::string all = violations(elf, facts, std::nullopt);
    EXPECT_NE(all.find("routine symbol: 2 symbols are named right, not exactly one"), std::string::npos) << all;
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
    const RoutineCode code = routine_code(elf, facts, error);
    ASSERT_EQ(error, "");

    const Proof proof = prove_translation(code, facts, std::nullopt);

    std::string all;
    for (const std::string& v : proof.violations) all += v + "\n";
    EXPECT_NE(all.find("call of a section at +0x11"), std::string::npos) << all;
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

}  // namespace
}  // namespace syscall_ret::verify
