/* SPDX-License-Identifier: MIT */
// Runs a tool of the build machine and hands back what it printed.
#ifndef TESTS_SUPPORT_COMMAND_H
#define TESTS_SUPPORT_COMMAND_H

#include <string>

struct CommandResult {
    int status;          // exit status, or -1 when the command did not run to an end
    std::string output;  // standard output
};

CommandResult run_command(const std::string& command);

// Quotes one argument for the shell.
std::string shell_quote(const std::string& argument);

#endif
