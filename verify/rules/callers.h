/* SPDX-License-Identifier: MIT */
// The routine's callers in a linked module: every system-call instruction of
// the module's code, walked forward along every branch, through the stack,
// direct and tail jumps and returns into direct callers, and classified by
// what becomes of its raw result. Its system call is found by walking back,
// over the jumps into a shared tail, to what sets rax.
#ifndef VERIFY_RULES_CALLERS_H
#define VERIFY_RULES_CALLERS_H

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "verify/elf/elf_view.h"
#include "verify/report/violation.h"

namespace syscall_ret::verify {

// A module's code as the walk reads it: the bytes of the loaded code at
// their addresses (where they lie, which must outlive it), the names of its
// code, its PLT entries, and the routine's entry. Made from the sections and
// symbols here; any reader of the loaded image can make the same.
struct ModuleCode {
    struct Bytes {
        std::uint64_t address;
        std::span<const std::uint8_t> bytes;
    };
    std::vector<Bytes> code;
    struct Name {
        std::string name;
        std::uint64_t address, size;
    };
    std::vector<Name> names;  // by address
    struct Range {
        std::uint64_t begin, end;
    };
    std::vector<Range> stubs;  // PLT entries: calls out of the module
    // The PLT entries of functions that never return (abort, a failed
    // stack check, a thrown exception), sorted: no path goes on after them.
    std::vector<std::uint64_t> no_return;
    std::uint64_t routine = 0;
    // What holds the module's debugging information, if anything: the
    // module or its debug file, which names the inlined wrappers.
    const ElfView* debug = nullptr;
};

// The code of `module`, named by the symbols of `symbols` (the module's own
// or its debug file's), with the debugging information of either.
ModuleCode module_code(const ElfView& module, const ElfView& symbols, std::uint64_t routine);

enum class SiteClass {
    hands_over,    // the routine gets the raw result in rdi, unchanged
    untranslated,  // returned, stored, passed on or dropped, untranslated
    no_return,     // a system call that never returns
    undecided,     // the walk could not tell
    changed,       // truncated, extended or replaced before the routine gets it
    translated,    // compared against the error range, or negated into memory
};

struct CallerSite {
    std::uint64_t address = 0;
    std::string function;  // "name+0x12", or the address alone
    std::string inlined;   // the inlined function the site is in, where the debugging information says
    std::string call;      // the system call, as far as the walk back found it
    std::vector<std::string> call_names;
    SiteClass kind = SiteClass::undecided;
    std::string how;  // the witness: what happened, at which instruction
    bool listed = false;
};

struct CallersOptions {
    // Sites the library translates itself: by function, system call or
    // address (0x...).
    std::vector<std::string> translated;
    bool strict = false;  // undecided sites break a rule too
};

struct CallersReport {
    std::vector<CallerSite> sites;  // at most kMaxSites of them
    std::size_t found = 0;          // every site found
    std::vector<Violation> broken;  // capped, the last naming how many more
    long instructions = 0;          // walked, over every site
};

inline constexpr std::size_t kMaxSites = 100000;
inline constexpr std::size_t kMaxFindings = 64;

CallersReport check_callers(const ModuleCode& module, const CallersOptions& options);

// "0x401136 f+0x6 (inlined sys1): close (3): hands over: ..." for people.
std::string describe(const CallerSite& site);
const char* class_name(SiteClass kind);

}  // namespace syscall_ret::verify

#endif
