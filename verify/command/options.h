/* SPDX-License-Identifier: MIT */
// The command's options, as syscall-ret-verify and the tests that name a
// check's options in the command's own words read them.
#ifndef VERIFY_COMMAND_OPTIONS_H
#define VERIFY_COMMAND_OPTIONS_H

#include <optional>
#include <string>
#include <vector>

#include "verify/command/check_object.h"

namespace syscall_ret::verify {

struct CommandLine {
    VerifyOptions options;
    std::optional<std::string> object;
    bool help = false;
    bool stats = false;  // print what the check did
};

// The options of `args` (without the command's name); none, with `error`
// set, for an argument of no known form.
std::optional<CommandLine> parse_command_line(const std::vector<std::string>& args, std::string& error);

extern const char kUsage[];

}  // namespace syscall_ret::verify

#endif
