/* SPDX-License-Identifier: MIT */
// The routine's code as its object holds it: what the explorer runs.
#ifndef VERIFY_SYMBOLIC_ROUTINE_CODE_H
#define VERIFY_SYMBOLIC_ROUTINE_CODE_H

#include <cstdint>
#include <string>
#include <vector>

#include "verify/elf/elf_view.h"

namespace syscall_ret::verify {

// The routine's section, unrelocated, and the relocations on it.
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

// The section `section` of an object, entered at `symbol`. Sets `error` when
// the code cannot be told: no one section of that name, or no one symbol of
// that name defined in it. Whether the object may be linked as it is, the
// object contract says.
RoutineCode routine_code(const ElfView& elf, const std::string& section, const std::string& symbol, std::string& error);

}  // namespace syscall_ret::verify

#endif
