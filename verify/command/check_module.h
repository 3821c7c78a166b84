/* SPDX-License-Identifier: MIT */
// The check of the routine in a linked module, as check_object() runs it
// for a shared object, an executable or a static-pie: find the routine by
// the module's symbols, or a stripped module's debug file; decide the
// ceilings by the build, the routine's compilation unit or the module's
// .comment; hold it to the module's rules; and explore its code once, in
// place, with the unwind tables, the unwinder's search table and the
// translation proof observing.
#ifndef VERIFY_COMMAND_CHECK_MODULE_H
#define VERIFY_COMMAND_CHECK_MODULE_H

#include <string>

#include "verify/command/check_object.h"

namespace syscall_ret::verify {

Verdict check_module(const ElfView& module, const std::string& path, const RoutineFacts& facts,
                     const VerifyOptions& options);

// The symbols of a module (and of its debug file) the check reads: the
// routine's and its helpers', the accessor's and those of the unwinder's
// registered frames; every one for the callers' walk.
SymbolPrefixes module_symbols(const RoutineFacts& facts, const VerifyOptions& options);

}  // namespace syscall_ret::verify

#endif
