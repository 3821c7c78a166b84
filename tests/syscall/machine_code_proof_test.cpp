// The proof, from the routine's machine code as this build made it, that
// every one of the 2^64 raw results is translated right, errno is written
// exactly as promised, and the x86-64 calling convention holds on every path.
#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <optional>
#include <string>

#include "verify/elf_view.h"
#include "verify/routine_code.h"
#include "verify/routine_facts.h"
#include "verify/translation_proof.h"

namespace {

using namespace syscall_ret::verify;

TEST(MachineCodeProof, EveryInputOnEveryPathKeepsEveryRule) {
    std::string error;
    const ElfView elf = read_elf(ROUTINE_ARCHIVE, error);
    ASSERT_EQ(error, "");
    const RoutineFacts& facts = syscall_ret_facts();
    const RoutineCode code = routine_code(elf, facts, error);
    ASSERT_EQ(error, "");

    // An optimized build must also keep each path within the ceilings
    // promised for its compiler; an unoptimized one is promised none.
    std::optional<PathCeilings> ceilings;
#ifdef __OPTIMIZE__
    const std::optional<std::string> compiler = compiler_of(elf, error);
    ASSERT_TRUE(compiler.has_value()) << error;
    ceilings = promised_ceilings(facts, *compiler, elf, error);
    ASSERT_TRUE(ceilings.has_value()) << error;
    std::cout << "ceilings: success " << ceilings->success_instructions << " instructions, failure "
              << ceilings->failure_instructions << " instructions and " << ceilings->failure_stack_writes
              << " stack writes\n";
#else
    std::cout << "ceilings: none, unoptimized build\n";
#endif

    Proof proof = prove_translation(code, facts, ceilings);
    std::stable_sort(proof.paths.begin(), proof.paths.end(),
                     [](const ProvedPath& a, const ProvedPath& b) { return !a.failure && b.failure; });

    for (const std::string& v : proof.violations) ADD_FAILURE() << v;
    int success_paths = 0, failure_paths = 0;
    for (const ProvedPath& p : proof.paths) {
        (p.failure ? failure_paths : success_paths) += 1;
        std::cout << (p.failure ? "failure" : "success") << " path: " << p.instructions << " instructions, "
                  << p.stack_writes << " stack writes, " << p.inputs << "\n";
        RecordProperty(std::string(p.failure ? "failure" : "success") + "_path_instructions",
                       static_cast<int>(p.instructions));
    }
    EXPECT_GE(success_paths, 1) << "no path returns a success";
    EXPECT_GE(failure_paths, 1) << "no path stores an error number";
}

}  // namespace
