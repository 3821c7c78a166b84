/* SPDX-License-Identifier: MIT */
// The names of the ELF constants of <elf.h> the verifier's messages print.
#ifndef VERIFY_ELF_ELF_NAMES_H
#define VERIFY_ELF_ELF_NAMES_H

#include <cstdint>
#include <string>

namespace syscall_ret::verify {

// R_X86_64_*, or "relocation type N".
std::string relocation_type_name(std::uint32_t type);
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
