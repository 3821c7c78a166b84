// SPDX-License-Identifier: MIT
#include "verify/rules/compilers.h"

#include <dwarf.h>
#include <elfutils/libdw.h>
#include <libelf.h>

#include <algorithm>
#include <cctype>
#include <set>

#include "verify/report/hex.h"
#include "verify/rules/compiler_command.h"

namespace syscall_ret::verify {

std::optional<std::string> compiler_named(const std::string& name) {
    std::string lower = name;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    if (lower == "gcc" || lower == "gnu") return "gcc";
    if (lower == "clang") return "clang";
    // A compiler command, as a Makefile's $(CXX) names it, asked which it
    // runs: c++, cc, /usr/bin/c++ or an alternatives link name neither.
    if (std::optional<std::string> asked = compiler_asked(name)) return asked;
    // One this machine cannot run, by its name: g++-14, /usr/bin/clang++-19.
    const std::string command = lower.substr(lower.rfind('/') + 1);
    if (command.rfind("g++", 0) == 0 || command.rfind("gcc", 0) == 0) return "gcc";
    if (command.rfind("clang", 0) == 0) return "clang";
    return std::nullopt;
}

// GCC's .comment entry starts "GCC: ", clang's holds "clang version".
std::optional<std::string> compiler_of(const ElfView& elf, std::string& error) {
    const ElfSection* comment = elf.section_named(".comment");
    if (comment == nullptr) {
        error = "no .comment section names the compiler";
        return std::nullopt;
    }
    std::set<std::string> found;
    const std::string text(comment->bytes.begin(), comment->bytes.end());
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t end = std::min(text.find('\0', at), text.size());
        const std::string entry = text.substr(at, end - at);
        if (entry.rfind("GCC: ", 0) == 0) found.insert("gcc");
        if (entry.find("clang version") != std::string::npos) found.insert("clang");
        at = end + 1;
    }
    if (found.size() != 1) {
        error = "the .comment section names " + std::string(found.empty() ? "no compiler" : "both compilers") +
                " the ceilings are known for: \"" + text + "\"";
        return std::nullopt;
    }
    return *found.begin();
}

std::optional<std::string> compiler_of_code(const ElfView& elf, std::uint64_t address, std::string& error) {
    std::vector<char> image = elf.image;
    Elf* handle = elf_memory(image.data(), image.size());
    Dwarf* dwarf = handle != nullptr ? dwarf_begin_elf(handle, DWARF_C_READ, nullptr) : nullptr;
    std::optional<std::string> compiler;
    Dwarf_Die unit;
    Dwarf_Attribute attribute;
    const char* producer = nullptr;
    // Every unit, by the ranges it holds: clang writes no .debug_aranges.
    Dwarf_Off offset = 0, next = 0;
    std::size_t header = 0;
    while (dwarf != nullptr && producer == nullptr &&
           dwarf_nextcu(dwarf, offset, &next, &header, nullptr, nullptr, nullptr) == 0) {
        if (dwarf_offdie(dwarf, offset + header, &unit) != nullptr && dwarf_haspc(&unit, address) == 1 &&
            dwarf_attr(&unit, DW_AT_producer, &attribute) != nullptr) {
            producer = dwarf_formstring(&attribute);
        }
        offset = next;
    }
    if (producer == nullptr) {
        error = "no debugging information names the producer of the code at " + hex(address);
    } else {
        const std::string text = producer;
        if (text.rfind("GNU ", 0) == 0) compiler = "gcc";
        if (text.find("clang version") != std::string::npos) compiler = "clang";
        if (!compiler)
            error = "the compilation unit's producer \"" + text + "\" is no compiler the ceilings are known for";
    }
    if (dwarf != nullptr) dwarf_end(dwarf);
    if (handle != nullptr) elf_end(handle);
    return compiler;
}

}  // namespace syscall_ret::verify
