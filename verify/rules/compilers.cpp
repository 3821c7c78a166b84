// SPDX-License-Identifier: MIT
#include "verify/rules/compilers.h"

#include <dwarf.h>
#include <elfutils/libdw.h>
#include <libelf.h>

#include <algorithm>
#include <cctype>
#include <set>

#include "verify/elf/debug_relocations.h"
#include "verify/report/hex.h"
#include "verify/rules/compiler_command.h"

namespace syscall_ret::verify {

// Settles on "gcc" or "clang" from one of three independent sources: a name or command, an
// object's .comment section, or the DWARF producer of the unit that holds an address. A name is
// matched whole first, then run as a command in its original spelling, since paths are
// case-sensitive, and last judged by how its final path component begins. The two functions that
// read an object return none with the reason in `error`, and the DWARF one also tells through
// `unit_found` whether a producer was found at all.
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
    // Without a slash, rfind gives npos and npos + 1 wraps to 0, so the whole name is kept;
    // /usr/bin/clang++-19 becomes clang++-19.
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
    // A set, so that many entries of one compiler count once.
    std::set<std::string> found;
    const std::string text(comment->bytes.begin(), comment->bytes.end());
    for (std::size_t at = 0; at < text.size();) {
        // A last entry without a NUL ends at the text's size; `at` then passes the size and the
        // loop stops.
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

std::optional<std::string> compiler_of_code(const ElfView& elf, std::uint64_t address, std::string& error,
                                            bool& unit_found) {
    unit_found = false;
    // `image` and `storage` back what libelf and libdw read, so both must live until dwarf_end and
    // elf_end below.
    const WritableImage image(*elf.file, elf.image);
    std::vector<std::vector<unsigned char>> storage;  // the sections decompressed
    Elf* handle = elf_memory(image.data(), image.size());
    if (handle == nullptr) {
        error = std::string("libelf reads no image: ") + elf_errmsg(-1);
        return std::nullopt;
    }
    Dwarf* dwarf = nullptr;
    // On either failure `dwarf` stays null, which skips the lookups below and carries this `error`
    // to the common cleanup.
    if (!decompress_debug_sections(handle, elf, storage, error)) {
        error = "its debugging information cannot be decompressed: " + error;
    } else if (dwarf = dwarf_begin_elf(handle, DWARF_C_READ, nullptr); dwarf == nullptr) {
        error = std::string("libdw reads no debugging information: ") + dwarf_errmsg(-1);
    }
    std::optional<std::string> compiler;
    // Shared by both lookups: each fills it before calling producer_of_unit, which reads it by
    // reference.
    Dwarf_Die unit;
    // The producer `unit` names, where it holds the address.
    auto producer_of_unit = [&]() -> const char* {
        Dwarf_Attribute attribute;
        // dwarf_haspc gives 1 for a hit, 0 for a miss and -1 for an error, so an error counts as a
        // miss.
        if (dwarf_haspc(&unit, address) != 1 || dwarf_attr(&unit, DW_AT_producer, &attribute) == nullptr)
            return nullptr;
        return dwarf_formstring(&attribute);
    };
    const char* producer = nullptr;
    // The unit .debug_aranges sends the address to, where it holds the
    // address and names a producer; else every unit, by the ranges it
    // holds: clang writes no .debug_aranges.
    Dwarf_Aranges* aranges = nullptr;
    std::size_t ranges = 0;
    Dwarf_Off by_range = 0;
    if (dwarf != nullptr && dwarf_getaranges(dwarf, &aranges, &ranges) == 0) {
        Dwarf_Arange* range = dwarf_getarange_addr(aranges, address);
        // The offset returned here is that of the unit's DIE, past the unit header, so
        // dwarf_offdie takes it as it is.
        if (range != nullptr && dwarf_getarangeinfo(range, nullptr, nullptr, &by_range) == 0 &&
            dwarf_offdie(dwarf, by_range, &unit) != nullptr) {
            producer = producer_of_unit();
        }
    }
    Dwarf_Off offset = 0, next = 0;
    std::size_t header = 0;
    std::optional<Dwarf_Off> unreadable;  // the first unit libdw cannot read
    // Skipped when the address table already gave a producer. An unreadable unit ends the walk, as
    // `next` may not be set after a failure.
    while (dwarf != nullptr && producer == nullptr && !unreadable) {
        const int read = dwarf_nextcu(dwarf, offset, &next, &header, nullptr, nullptr, nullptr);
        if (read == 1) break;
        // dwarf_nextcu gives the unit's start and header size, and the DIE follows the header: a
        // unit at 0x100 with an 11-byte header has it at 0x10b.
        if (read != 0 || dwarf_offdie(dwarf, offset + header, &unit) == nullptr) {
            unreadable = offset;
        } else {
            producer = producer_of_unit();
        }
        offset = next;
    }
    if (producer != nullptr) {
        unit_found = true;
        // Copied, because the producer string belongs to libdw and is gone after dwarf_end.
        const std::string text = producer;
        // "GNU C17 13.2.0" gives gcc. The clang test searches the whole text, since a
        // distributor's name may come first, as in "Ubuntu clang version 18.1.3".
        if (text.rfind("GNU ", 0) == 0) compiler = "gcc";
        if (text.find("clang version") != std::string::npos) compiler = "clang";
        if (!compiler)
            error = "the compilation unit's producer \"" + text + "\" is no compiler the ceilings are known for";
    } else if (dwarf != nullptr) {
        error = unreadable ? "libdw cannot read the compilation unit at +" + hex(*unreadable) + ": " + dwarf_errmsg(-1)
                           : "no compilation unit of its debugging information names the producer of the code at " +
                                 hex(address);
    }
    // dwarf_end leaves the ELF handle open, as dwarf_begin_elf was given it by the caller; it is
    // closed second because libdw still uses it.
    if (dwarf != nullptr) dwarf_end(dwarf);
    elf_end(handle);
    return compiler;
}

}  // namespace syscall_ret::verify
