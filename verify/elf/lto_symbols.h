/* SPDX-License-Identifier: MIT */
// What an object of intermediate code says it defines, by its own symbol
// table: GCC's LTO symbol table (.gnu.lto_.symtab.*, what its linker plugin
// reads), or the symbol table an LLVM bitcode file carries (its SYMTAB and
// STRTAB blocks, what lld and the LLVM plugin read).
#ifndef VERIFY_ELF_LTO_SYMBOLS_H
#define VERIFY_ELF_LTO_SYMBOLS_H

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "verify/elf/elf_view.h"

namespace syscall_ret::verify {

// The names GCC's LTO symbol tables of `elf` define (definitions, weak ones
// and common symbols); none when it has no such table, or one cut short.
std::optional<std::vector<std::string>> gcc_lto_definitions(const ElfView& elf);

// The names the symbol table of the bitcode file `bytes` (bare or in its
// wrapper) defines; none when it carries none, or one that cannot be read.
std::optional<std::vector<std::string>> bitcode_definitions(std::string_view bytes);

}  // namespace syscall_ret::verify

#endif
