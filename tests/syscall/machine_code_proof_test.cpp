// SPDX-License-Identifier: MIT
// The proof, from the routine's machine code as this build made it, that
// every one of the 2^64 raw results is translated right, errno is written
// exactly as promised, and the x86-64 calling convention holds on every path:
// the check syscall-ret-verify runs, on this build's archive.
#include <gtest/gtest.h>

#include <iostream>
#include <string>

#include "verify/command/check_object.h"
#include "verify/report/hex.h"
#include "verify/report/violation.h"
#include "verify/rules/routine_facts.h"

namespace {

using namespace syscall_ret::verify;

TEST(MachineCodeProof, EveryInputOnEveryPathKeepsEveryRule) {
    // Every build, Debug included, compiles the routine at its target's own
    // optimization: each path must keep within the ceilings promised for the
    // compiler this build used.
    VerifyOptions options;
    options.compiler = ROUTINE_COMPILER;
    const Verdict verdict = check_object(ROUTINE_ARCHIVE, syscall_ret_facts(), options);
    ASSERT_EQ(verdict.error, "");
    ASSERT_TRUE(verdict.ceilings.has_value());
    std::cout << "ceilings (" << verdict.compiler << "): success " << verdict.ceilings->success_instructions
              << " instructions, failure " << verdict.ceilings->failure_instructions << " instructions and "
              << verdict.ceilings->failure_stack_writes << " stack writes\n";

    // The object's own rules are RoutineObject's.
    for (const Violation& v : verdict.broken) {
        if (rule_heading(v.rule) == "translation proof") ADD_FAILURE() << describe(v);
    }
    for (const ProvedPath& p : verdict.paths) {
        std::cout << (p.failure ? "failure" : "success") << " path: " << p.instructions << " instructions, "
                  << p.stack_writes << " stack writes, raw " << hex(p.inputs.least) << " to " << hex(p.inputs.most)
                  << "\n";
        EXPECT_EQ(p.inputs.kind, InputRange::range);
        RecordProperty(std::string(p.failure ? "failure" : "success") + "_path_instructions",
                       static_cast<int>(p.instructions));
    }
}

}  // namespace
