// SPDX-License-Identifier: MIT
#include "verify/rules/routine_facts.h"

#include <elf.h>

namespace syscall_ret::verify {

// What a path costs at most, as README.md promises (every build compiles the
// routine optimized): the success path compares and returns; the failure
// path, by compiler, writes the stack twice (a call's return address and one
// saved register).
const RoutineFacts& syscall_ret_facts() {
    static const RoutineFacts facts{"__syscall_ret",     ".text.__syscall_ret",
                                    "___errno_location", "__cfi___syscall_ret",
                                    0xFFFFFFFFFFFFF000,  {{"gcc", {4, 12, 2}}, {"clang", {4, 10, 2}}}};
    return facts;
}

std::optional<PathCeilings> promised_ceilings(const RoutineFacts& facts, const std::string& compiler,
                                              const ElfView& elf, std::string& error) {
    const long entry = (elf.x86_features & GNU_PROPERTY_X86_FEATURE_1_IBT) != 0 ? 1 : 0;
    for (const CompilerCeilings& c : facts.ceilings) {
        if (c.compiler != compiler) continue;
        return PathCeilings{c.ceilings.success_instructions + entry, c.ceilings.failure_instructions + entry,
                            c.ceilings.failure_stack_writes};
    }
    error = "no ceilings known for the compiler " + compiler;
    return std::nullopt;
}

}  // namespace syscall_ret::verify
