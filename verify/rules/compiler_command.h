/* SPDX-License-Identifier: MIT */
// Which compiler a command runs, asked of the command itself: c++, cc, a
// path, an alternatives link or a wrapper name none of the compilers'.
#ifndef VERIFY_RULES_COMPILER_COMMAND_H
#define VERIFY_RULES_COMPILER_COMMAND_H

#include <optional>
#include <string>

namespace syscall_ret::verify {

// "gcc" or "clang" by the macros `command` predefines for C (__clang__, or
// __GNUC__ and no other vendor's), as a build system identifies its
// compiler; none when it cannot be run, runs past its time, or is neither.
std::optional<std::string> compiler_asked(const std::string& command);

}  // namespace syscall_ret::verify

#endif
