/* SPDX-License-Identifier: MIT */
// Which compiler made the routine's object, by the names a build gives it
// or by what the object records: "gcc" or "clang", the compilers the
// ceilings are known for.
#ifndef VERIFY_RULES_COMPILERS_H
#define VERIFY_RULES_COMPILERS_H

#include <optional>
#include <string>

#include "verify/elf/elf_view.h"

namespace syscall_ret::verify {

// "gcc" or "clang" for a compiler's name as the command takes it: gcc or
// GNU, clang or Clang, or a command: the compiler it runs when it can be
// run (c++, cc, /usr/bin/c++), else by its name (g++-14,
// /usr/bin/clang++-19); none for any other.
std::optional<std::string> compiler_named(const std::string& name);

// The compiler an object's .comment section names, for an object whose
// build does not say; none, with `error` set, when it names neither or both.
std::optional<std::string> compiler_of(const ElfView& elf, std::string& error);

// The compiler the debugging information of `elf` (a module, or its debug
// file) names as the producer (DW_AT_producer) of the compilation unit whose
// code holds `address`; none, with `error` set, when it names none the
// ceilings are known for, or there is no such unit. A linked module's
// .comment names every compiler of its objects; the unit names the
// routine's own.
std::optional<std::string> compiler_of_code(const ElfView& elf, std::uint64_t address, std::string& error);

}  // namespace syscall_ret::verify

#endif
