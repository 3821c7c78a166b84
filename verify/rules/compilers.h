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
// code holds `address`, its compressed sections decompressed here (zlib or
// zstd, which libdw before elfutils 0.189 cannot read). A linked module's
// .comment names every compiler of its objects; the unit names the
// routine's own. None, with `error` set, when no unit it can read holds the
// address and names a producer (`unit_found` false: the caller may decide
// otherwise), or the unit's producer is no compiler the ceilings are known
// for (`unit_found` true).
std::optional<std::string> compiler_of_code(const ElfView& elf, std::uint64_t address, std::string& error,
                                            bool& unit_found);

}  // namespace syscall_ret::verify

#endif
