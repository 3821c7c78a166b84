// SPDX-License-Identifier: MIT
#include "tests/support/command.h"

#include <sys/wait.h>

#include <array>
#include <cstdio>

CommandResult run_command(const std::string& command) {
    CommandResult result{-1, {}};
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return result;
    std::array<char, 4096> buffer;
    std::size_t n;
    while ((n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0) result.output.append(buffer.data(), n);
    const int status = pclose(pipe);
    // A shell ended by a signal has no exit status, so the result keeps the -1 it started with, as
    // when popen fails.
    if (status != -1 && WIFEXITED(status)) result.status = WEXITSTATUS(status);
    return result;
}

std::string shell_quote(const std::string& argument) {
    std::string quoted = "'";
    for (const char c : argument) {
        // Single quotes allow no escape inside them, so a quote closes the string, adds \' and
        // reopens it.
        if (c == '\'')
            quoted += "'\\''";
        else
            quoted += c;
    }
    return quoted + "'";
}
