/* SPDX-License-Identifier: MIT */
// The names of the ELF constants of <elf.h> the verifier's messages print,
// and what a relocation type writes.
#ifndef VERIFY_ELF_ELF_NAMES_H
#define VERIFY_ELF_ELF_NAMES_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace syscall_ret::verify {

// R_X86_64_*, or "relocation type N".
std::string relocation_type_name(std::uint32_t type);
// The bytes a relocation of `type` writes at its offset, by relocations.def:
// 0 for R_X86_64_NONE; none for R_X86_64_COPY, which writes its symbol's
// size, and for a type the psABI does not define.
std::optional<std::size_t> relocation_width(std::uint32_t type);
// The most bytes a relocation of any type writes.
inline constexpr std::size_t kWidestRelocation = [] {
    long widest = 0;
#define SYSCALL_RET_RELOCATION(name, bytes) widest = bytes > widest ? bytes : widest;
#include "verify/elf/relocations.def"
#undef SYSCALL_RET_RELOCATION
    return static_cast<std::size_t>(widest);
}();
// SHT_*, or "type 0x..".
std::string section_type_name(std::uint32_t type);
// GNU_PROPERTY_*, or "property 0x..".
std::string property_name(std::uint32_t type);
// STB_*: "local", "global", "weak", or "binding N".
std::string binding_name(unsigned bind);
// STV_*: "default", "internal", "hidden", "protected".
std::string visibility_name(unsigned visibility);
// STT_*, as a phrase: "untyped", "a function", "an object", ...
std::string symbol_type_name(unsigned type);

}  // namespace syscall_ret::verify

#endif
