// SPDX-License-Identifier: MIT
#include "verify/elf/elf_names.h"

#include <elf.h>

#include "verify/report/hex.h"

namespace syscall_ret::verify {

// Turns the numbers in ELF headers, symbols, relocations and property notes into words for
// messages. The functions are lookups without shared state, and a number they do not know comes
// back as text that shows it, so a message can still be written. The two relocation functions
// expand one list, relocations.def, each with its own macro, which keeps names and widths in step.
std::string relocation_type_name(std::uint32_t type) {
    switch (type) {
// `#name` takes the argument's spelling before <elf.h>'s macros expand, while `case name` takes
// its value: R_X86_64_64 gives `case 1` and the text "R_X86_64_64".
#define SYSCALL_RET_RELOCATION(name, bytes) \
    case name: return #name;
#include "verify/elf/relocations.def"
#undef SYSCALL_RET_RELOCATION
        default: return "relocation type " + std::to_string(type);
    }
}

std::optional<std::size_t> relocation_width(std::uint32_t type) {
    switch (type) {
// A negative size in the list marks a type that has a name but no width; it returns none, as an
// unknown type does, so test the result before reading it.
#define SYSCALL_RET_RELOCATION(name, bytes) \
    case name: return bytes < 0 ? std::nullopt : std::optional<std::size_t>(bytes);
#include "verify/elf/relocations.def"
#undef SYSCALL_RET_RELOCATION
        default: return std::nullopt;
    }
}

std::string section_type_name(std::uint32_t type) {
    switch (type) {
        case SHT_PROGBITS: return "SHT_PROGBITS";
        case SHT_NOBITS: return "SHT_NOBITS";
        case SHT_NOTE: return "SHT_NOTE";
        case SHT_RELA: return "SHT_RELA";
        case SHT_REL: return "SHT_REL";
        case SHT_SYMTAB: return "SHT_SYMTAB";
        case SHT_STRTAB: return "SHT_STRTAB";
        case SHT_X86_64_UNWIND: return "SHT_X86_64_UNWIND";
        default: return "type " + hex(type);
    }
}

std::string property_name(std::uint32_t type) {
    switch (type) {
        case GNU_PROPERTY_X86_FEATURE_1_AND: return "GNU_PROPERTY_X86_FEATURE_1_AND";
        case GNU_PROPERTY_X86_ISA_1_NEEDED: return "GNU_PROPERTY_X86_ISA_1_NEEDED";
        case GNU_PROPERTY_X86_ISA_1_USED: return "GNU_PROPERTY_X86_ISA_1_USED";
        case GNU_PROPERTY_STACK_SIZE: return "GNU_PROPERTY_STACK_SIZE";
        default: return "property " + hex(type);
    }
}

// Takes the binding alone, the high four bits of st_info: 0x12 holds binding 1, global, and type
// 2, a function.
std::string binding_name(unsigned bind) {
    switch (bind) {
        case STB_LOCAL: return "local";
        case STB_GLOBAL: return "global";
        case STB_WEAK: return "weak";
        default: return "binding " + std::to_string(bind);
    }
}

// Takes the low two bits of st_other, whose values 0 to 3 are the four cases; a larger number
// means other bits were left in.
std::string visibility_name(unsigned v) {
    switch (v) {
        case STV_DEFAULT: return "default";
        case STV_INTERNAL: return "internal";
        case STV_HIDDEN: return "hidden";
        case STV_PROTECTED: return "protected";
        default: return std::to_string(v);
    }
}

// The answers are worded to follow "is" in a sentence, so a new case needs its article where it is
// a noun.
std::string symbol_type_name(unsigned type) {
    switch (type) {
        case STT_NOTYPE: return "untyped";
        case STT_FUNC: return "a function";
        case STT_OBJECT: return "an object";
        case STT_TLS: return "thread-local";
        case STT_GNU_IFUNC: return "an indirect function";
        default: return "of type " + std::to_string(type);
    }
}

}  // namespace syscall_ret::verify
