/* SPDX-License-Identifier: MIT */
// The whole check of the routine's object, as the command runs it: read the
// input once, pick the routine's object, decide the ceilings, hold it to the
// object contract, find the routine's code once and explore it once, with
// the unwind check and the translation proof observing every step and
// every returning path.
#ifndef VERIFY_COMMAND_CHECK_OBJECT_H
#define VERIFY_COMMAND_CHECK_OBJECT_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "verify/elf/elf_view.h"
#include "verify/report/violation.h"
#include "verify/report/work.h"
#include "verify/rules/callers.h"
#include "verify/rules/proved_path.h"
#include "verify/rules/routine_facts.h"

namespace syscall_ret::verify {

struct VerifyOptions {
    // The compiler the build made the object with, by a name compiler_named()
    // knows; it decides the ceilings. Without it, the object's .comment does.
    std::optional<std::string> compiler;
    // Whether the paths are held to the compiler's ceilings. Every build of
    // the routine's source is: off only for an object no compiler made
    // (hand-written assembly), whose figures no compiler's promise covers.
    bool ceilings = true;
    // The control-flow protection marks (GNU_PROPERTY_X86_FEATURE_1_AND bits)
    // the build asked for, which the object must then carry exactly; without,
    // any of them.
    std::optional<std::uint32_t> x86_features;
    // Whether the build ships unwind tables (-fasynchronous-unwind-tables,
    // the routine target's default), which are then proved against the
    // code; without (-fno-asynchronous-unwind-tables -fno-unwind-tables),
    // the object must carry none.
    bool unwind_tables = true;
    // Where a stripped module's debug file is found by its build-id:
    // <dir>/.build-id/<first two hex digits>/<the rest>.debug.
    std::string debug_dir = "/usr/lib/debug";
    // A linked module's system calls walked to the routine too (callers.h),
    // with the sites the library translates itself, and whether an
    // undecided site breaks a rule.
    bool callers = false;
    std::vector<std::string> translated;
    bool strict = false;
};

struct Verdict {
    std::string object;  // what was checked: the file, or the archive member
    std::string compiler;
    // Where a linked module's compiler was found, where the build named none.
    std::string compiler_from;
    std::optional<PathCeilings> ceilings;
    std::vector<ProvedPath> paths;
    // Each broken rule, in the order of the contract's rules, then the
    // proof's; empty when every rule holds.
    std::vector<Violation> broken;
    // Set when nothing could be checked: an unreadable file, no compiler
    // known for the ceilings. Then the rest is empty.
    std::string error;
    Work work;  // what check_object() did, as the reader, explorer and solver counted it
    // With VerifyOptions::callers: every system-call site, classified.
    std::optional<CallersReport> callers;
};

// Checks the routine in the object or archive at `path`: in an archive, the
// one object that defines facts.symbol or holds facts.section, which the
// archive's index must send facts.symbol to, and send no other to; in a
// linked module, the routine as linked (check_module.h).
Verdict check_object(const std::string& path, const RoutineFacts& facts, const VerifyOptions& options);

// Checks the routine in `elf`, an object already read from `file`, as its
// archive member `member` (empty for a plain object).
Verdict check_routine(const ElfView& elf, const std::string& file, const std::string& member, const RoutineFacts& facts,
                      const VerifyOptions& options);

}  // namespace syscall_ret::verify

#endif
