// SPDX-License-Identifier: MIT
#include "verify/rules/intermediate_code.h"

#include <elf.h>

#include <algorithm>
#include <optional>

namespace syscall_ret::verify {

namespace {

// Detects GCC or LLVM intermediate code in an object and reports it when a link could take the
// routine from there. intermediate_code_violations first has the kind of code named, and returns
// nothing if there is none. It then seeks a reason in a fixed order: the archive index, the
// object's own symbol table, and last the lack of both in an object without machine code. At most
// one violation results, and a non-empty executable section is what counts as machine code.
bool machine_code(const ElfView& elf) {
    return std::any_of(elf.sections.begin(), elf.sections.end(),
                       [](const ElfSection& s) { return (s.flags & SHF_EXECINSTR) != 0 && s.size != 0; });
}

// What intermediate code `object` is, e.g. "GCC's LTO bytecode (.gnu.lto_...)",
// or none when it is machine code only.
std::optional<std::string> intermediate_code_of(const ElfObject& object) {
    if (object.llvm_bitcode) return "an LLVM bitcode file (clang -flto)";
    // A pass of its own, so that GCC's bytecode is the kind reported even when a .gnu.debuglto_
    // section comes before it.
    for (const ElfSection& s : object.view.sections) {
        if (s.name.starts_with(".gnu.lto_")) return "GCC's LTO bytecode (" + s.name + ")";
    }
    for (const ElfSection& s : object.view.sections) {
        if (intermediate_section(s.name)) return "LLVM bitcode or LTO debugging information (" + s.name + ")";
    }
    return std::nullopt;
}

}  // namespace

// GCC's names are prefixes with more text after them, while LLVM's are compared whole.
bool intermediate_section(std::string_view name) {
    using namespace std::string_view_literals;
    return name.starts_with(".gnu.lto_"sv) || name.starts_with(".gnu.debuglto_"sv) || name == ".llvmbc"sv ||
           name == ".llvmcmd"sv || name == ".llvm.lto"sv;
}

// An object with neither kind of code gives false, and so does one that holds bytecode beside
// machine code.
bool intermediate_code_only(const ElfView& elf) {
    return !machine_code(elf) && std::any_of(elf.sections.begin(), elf.sections.end(),
                                             [](const ElfSection& s) { return intermediate_section(s.name); });
}

std::vector<Violation> intermediate_code_violations(const ElfObject& object, const std::string& file,
                                                    const RoutineFacts& facts) {
    const std::optional<std::string> code = intermediate_code_of(object);
    if (!code) return {};
    // An archive member reads as "libx.a(y.o)", a plain object as its file name.
    const std::string name = object.member.empty() ? file : file + "(" + object.member + ")";
    const auto names = [&](const std::vector<std::string>& list) {
        return std::find(list.begin(), list.end(), facts.symbol) != list.end();
    };
    const std::string table = object.llvm_bitcode ? "its bitcode symbol table" : "its LTO symbol table";
    std::string why;
    // A match in the index is reported even when the object has machine code too; its absence just
    // adds to the reason.
    if (names(object.index_names)) {
        why = "the archive index names " + facts.symbol + " in it";
        if (!machine_code(object.view)) why = "no machine code, and " + why;
    } else if (object.lto_definitions && names(*object.lto_definitions)) {
        why = table + " defines " + facts.symbol;
        if (!machine_code(object.view)) why = "no machine code, as a build with -flto makes it, and " + why;
    } else if (!object.lto_definitions && !object.indexed && !machine_code(object.view)) {
        // Neither the index nor a table of its own says what it defines.
        why =
            "no machine code, and no archive index nor symbol table of its own that can be read: what it "
            "defines only the plugin knows";
    } else {
        // Reached when a table was read or the object is marked indexed, yet neither names the
        // routine, or when both are lacking but there is machine code.
        return {};
    }
    return {{Rule::intermediate_code,
             name + " holds " + *code + ", and " + why +
                 ": a linker plugin compiles and links that code in place of any proved machine code; "
                 "compile the routine with -fno-lto"}};
}

}  // namespace syscall_ret::verify
