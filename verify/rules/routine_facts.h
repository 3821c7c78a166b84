/* SPDX-License-Identifier: MIT */
// What the checks are given of the routine they check: the names the linker
// sees, the threshold of its translation, and what each compiler's optimized
// build of it may cost at most. The checks hold no fact of their own.
#ifndef VERIFY_RULES_ROUTINE_FACTS_H
#define VERIFY_RULES_ROUTINE_FACTS_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "verify/elf/elf_view.h"

namespace syscall_ret::verify {

// What a path may cost at most.
struct PathCeilings {
    long success_instructions;
    long failure_instructions;
    long failure_stack_writes;
};

// The ceilings of the routine as one compiler builds it, for an object
// without indirect-branch tracking; its endbr64 adds one instruction to each
// path.
struct CompilerCeilings {
    std::string compiler;  // "gcc", "clang"
    PathCeilings ceilings;
};

struct RoutineFacts {
    std::string symbol;    // defined: global, hidden, a function
    std::string section;   // the section of its own
    std::string accessor;  // the one function it calls, on the failure path
    // The symbol of the type hash clang's kcfi (-fsanitize=kcfi) puts in
    // front of the entry, which kcfi callers check before an indirect call:
    // never run, and the one other global the object may define, hidden.
    std::string type_hash_symbol;
    std::uint64_t last_success = 0;  // the largest raw result that is not a failure
    std::vector<CompilerCeilings> ceilings;
};

// The facts of __syscall_ret.
const RoutineFacts& syscall_ret_facts();

// The ceilings `facts` give for `compiler`, with the entry's endbr64 counted
// when `elf` carries the IBT mark; none, with `error` set, for a compiler
// the facts do not name.
std::optional<PathCeilings> promised_ceilings(const RoutineFacts& facts, const std::string& compiler,
                                              const ElfView& elf, std::string& error);

}  // namespace syscall_ret::verify

#endif
