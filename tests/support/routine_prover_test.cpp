// The prover against hand-written forms of the routine: it accepts the right
// one and names the broken rule, or an input that breaks it, for each fault.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/elf_view.h"
#include "tests/support/routine_facts.h"
#include "tests/support/routine_prover.h"

namespace {

// Each entry names one hand-written fixture and the text its report must contain; the name also
// forms the section looked up and the test's suffix.
struct Case {
    const char* routine;
    const char* rule;  // a part of the violation the prover must report; empty for the right form
};

// The strings repeat the prover's own wording, so rewording a violation there means changing it
// here as well. An entry needs a function of its name, in a section called ".text." plus that
// name, in the fixture object.
constexpr Case kCases[] = {
    {"right", ""},
    {"unaligned_call", "stack not 16-byte aligned at the call of ___errno_location"},
    {"parked_in_callers_frame", "store at or above the return address"},
    {"unsaved_rbx", "callee-saved rbx changed"},
    {"success_store", "store outside the stack frame on the success path"},
    {"two_accessor_calls", "___errno_location called 2 times"},
    {"store_64", "the errno store is 8 bytes wide, not 4"},
    {"store_16", "the errno store is 2 bytes wide, not 4"},
    {"threshold_off_by_one", "no error number stored for a raw result in the error range, on the path that returns "
                             "at +0xc (ret), for raw 0xfffffffffffff001"},
    {"signed_test", "the accessor is called for a successful raw result"},
    {"reads_the_slot", "load of the errno slot"},
    {"wrong_sign", "the stored error number is not the low 32 bits of -raw"},
    {"result_in_32_bits", "rax is not the translated result"},
    {"unbalanced_stack", "returns elsewhere than to its caller"},
    {"tail_jump_to_accessor", "jump leaves the section for ___errno_location"},
    {"unmodelled_instruction", "unmodelled instruction at +0x0 (bsf rax, rdi)"},
};

class RoutineProver : public testing::TestWithParam<Case> {};

TEST_P(RoutineProver, NamesTheBrokenRule) {
    const Case& c = GetParam();
    std::string error;
    const ElfView elf = read_elf(PROVER_FIXTURES, error);
    ASSERT_EQ(error, "");
    const RoutineCode code = routine_code(elf, std::string(".text.") + c.routine, c.routine, error);
    ASSERT_EQ(error, "");

    // Without floors the prover checks the rules but not what a path costs, so a fixture may be
    // longer than the promised figures allow.
    const Proof proof = prove_routine(code, routine::kAccessor, std::nullopt);

    std::string all;
    for (const std::string& v : proof.violations) all += v + "\n";
    if (*c.rule == '\0') {
        EXPECT_EQ(all, "");
        // An empty report alone would also come from a prover that explored nothing; the two paths
        // show that both outcomes were followed.
        EXPECT_EQ(proof.paths.size(), 2U);
    } else {
        // A substring is enough, since one fault may break several rules and a report may carry
        // more detail than the table gives.
        EXPECT_NE(all.find(c.rule), std::string::npos) << "expected: " << c.rule << "\nreported:\n" << all;
    }
}

// The routine's name becomes the test's suffix, so names must be unique and hold just letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(HandWrittenForms, RoutineProver, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& param) { return param.param.routine; });

}  // namespace
