// A proof, from its machine code, that the routine keeps what docs/proof.md's
// "What is proved" lists. The code runs on the symbolic x86-64 machine
// (tests/support/x86_machine.h): the raw result, every other register, the
// stack pointer and the return address are unknown, every feasible branch is
// followed, and an SMT solver proves each rule on each path for all inputs at
// once, or names an input that breaks it.
#ifndef TESTS_SUPPORT_ROUTINE_PROVER_H
#define TESTS_SUPPORT_ROUTINE_PROVER_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/elf_view.h"

// The routine's section as the object file holds it.
struct RoutineCode {
    std::vector<std::uint8_t> bytes;  // the section's contents, unrelocated
    std::uint64_t entry = 0;          // the routine's offset in it
    struct Relocation {
        std::uint64_t offset;  // of the field it patches
        std::uint32_t type;    // R_X86_64_*
        std::int64_t addend;
        std::string symbol;    // the name of the symbol it refers to, found by its index
        unsigned symbol_type;  // STT_*
        bool symbol_defined;   // in this object
    };
    std::vector<Relocation> relocations;
};

// The section `section` of an object, entered at its function `entry`. Sets
// `error` when the object has no such section or function, or when the
// linker could see them other than as one hidden routine with private
// helpers: the section must be the only one of its name and in no group,
// `entry` the only symbol of its name, global and hidden, and every other
// function in the section local or hidden, and none weak.
RoutineCode routine_code(const ElfView& elf, const std::string& section, const std::string& entry, std::string& error);

// What a path may cost at most.
struct PathFloors {
    long success_instructions;
    long failure_instructions;
    long failure_stack_writes;
};

// The figures docs/proof.md promises for the compiler that made `elf` (named in
// its .comment section), with the entry's endbr64 counted when the object
// carries the IBT mark. None, with `error` set, for a compiler it does not name.
std::optional<PathFloors> promised_floors(const ElfView& elf, std::string& error);

struct ProvedPath {
    bool failure;  // the path that stores an error number
    long instructions;
    long stack_writes;
    std::string inputs;  // what the path condition says of the raw result
};

struct Proof {
    std::vector<ProvedPath> paths;
    // Each broken rule, with the instruction or the input that breaks it.
    std::vector<std::string> violations;
};

// Proves the rules for the code entered at `code.entry`, with `accessor` as
// the one function it may call, on the failure path only; with `floors`, also
// that no path costs more than they allow and that the failure path calls
// nothing but the accessor.
Proof prove_routine(const RoutineCode& code, const std::string& accessor, std::optional<PathFloors> floors);

#endif
