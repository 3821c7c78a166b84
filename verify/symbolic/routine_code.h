/* SPDX-License-Identifier: MIT */
// The routine's code as its object holds it: what the explorer runs.
#ifndef VERIFY_SYMBOLIC_ROUTINE_CODE_H
#define VERIFY_SYMBOLIC_ROUTINE_CODE_H

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "verify/elf/elf_view.h"
#include "verify/elf/loaded_image.h"

namespace syscall_ret::verify {

// The routine's section, unrelocated, and the relocations on it.
struct RoutineCode {
    std::span<const std::uint8_t> bytes;  // the section's contents, unrelocated, where they lie
    // In a linked module, the section as loaded where its file bytes are
    // not what is loaded: `bytes` then refers here.
    std::vector<std::uint8_t> loaded;
    std::uint64_t entry = 0;  // the routine's offset in it
    // In a linked module, the offsets the routine's paths may run among the
    // module's other code, [begin, end) each: its symbol's and those of the
    // parts its compiler split off; empty in an object, whose whole section
    // is the routine's.
    struct Range {
        std::uint64_t begin, end;
    };
    std::vector<Range> extent;
    bool runs(std::uint64_t offset) const;
    struct Relocation {
        std::uint64_t offset;  // of the field it patches
        std::uint32_t type;    // R_X86_64_*
        std::int64_t addend;
        std::string symbol;    // the name of the symbol it refers to, found by its index
        unsigned symbol_type;  // STT_*
        bool symbol_defined;   // in this object
    };
    std::vector<Relocation> relocations;
    // Linked, the code is relocated already: where bytes[0] is loaded, the
    // offset from there of the accessor's definition, where the module
    // defines it, modulo 2^64 as a call's target is, and the module's PLT
    // entries, by address, which lead out of the module.
    std::uint64_t base = 0;
    std::optional<std::uint64_t> accessor_entry;
    struct Stubs {
        std::string section;
        std::uint64_t begin, end;
    };
    std::vector<Stubs> stubs;
};

// The section `section` of an object, entered at `symbol`. Sets `error` when
// the code cannot be told: no one section of that name, or no one symbol of
// that name defined in it. Whether the object may be linked as it is, the
// object contract says.
RoutineCode routine_code(const ElfView& elf, const std::string& section, const std::string& symbol, std::string& error);

// The executable section of the linked module `module` that holds the
// address `entry`, entered there, its bytes as the loader's image `loaded`
// holds them where it loads them all (else the section's own), read in the
// file where they lie;
// `accessor`, the address of the accessor's definition the module's
// symbols give, if any. Sets `error` when no section holds the entry.
RoutineCode module_routine_code(const ElfView& module, const LoadedImage& loaded, std::uint64_t entry,
                                std::optional<std::uint64_t> accessor, std::string& error);

}  // namespace syscall_ret::verify

#endif
