// A proof, from its machine code, that the routine translates every raw
// result right and keeps the x86-64 calling convention. The code is executed
// symbolically: the raw result, every other register, the stack pointer and
// the return address are unknown, every feasible branch is followed, and an
// SMT solver proves each rule on each path for all inputs at once, or names
// an input that breaks it.
#ifndef TESTS_SUPPORT_ROUTINE_PROVER_H
#define TESTS_SUPPORT_ROUTINE_PROVER_H

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "tests/support/elf_view.h"

// The routine's section as the object file holds it.
struct RoutineCode {
    std::vector<unsigned char> bytes;             // the section's contents
    std::uint64_t entry = 0;                      // the routine's offset in it
    std::map<std::string, std::uint64_t> local;  // functions defined in it, and the section itself (at 0)
    struct Relocation {
        std::uint64_t offset;  // of the field it patches
        std::string symbol;
        std::int64_t addend;
    };
    std::vector<Relocation> relocations;
};

// The section `section` of an object, entered at its function `entry`.
// Sets `error` when the object has no such section or function.
RoutineCode routine_code(const ElfView& elf, const std::string& section, const std::string& entry,
                         std::string& error);

struct ProvedPath {
    bool failure;  // the path that stores an error number
    long instructions;
    std::string inputs;  // what the path condition says of the raw result
};

struct Proof {
    std::vector<ProvedPath> paths;
    // Each broken rule, with the instruction or the input that breaks it.
    std::vector<std::string> violations;
};

// Proves the rules for the code entered at `code.entry`, with `accessor` as
// the one function it may call, on the failure path only.
Proof prove_routine(const RoutineCode& code, const std::string& accessor);

#endif
