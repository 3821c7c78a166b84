// SPDX-License-Identifier: MIT
// Runs the example wrappers against the live kernel and shows, for each call,
// what the kernel returned and what the routine made of it.
#include <cstdio>
#include <cstring>
#include <string>

#include "examples/calls.h"
#include "examples/raw_syscall.h"
#include "platform/errno/errno_location.h"

namespace {

std::string error_column(long result) {
    if (result != -1) return "-";
    const int error = *___errno_location();
    return std::to_string(error) + " " + std::strerror(error);
}

}  // namespace

int main() {
    const ExampleCalls examples;
    std::printf("%-46s %20s  %-18s  %20s  %s\n", "call", "raw result", "raw result (hex)", "translated", "errno");
    for (const ExampleCall& call : examples.calls()) {
        // The same call issued raw, to show what the kernel itself returned;
        // each of these calls returns the same thing every time.
        const SyscallArgs& a = call.args;
        const unsigned long raw = raw_syscall4(call.number, a[0], a[1], a[2], a[3]);
        const long translated = call.wrapper(call.args);
        std::printf("%-46s %20ld  0x%016lx  %20ld  %s\n", call.name.c_str(), static_cast<long>(raw), raw, translated,
                    error_column(translated).c_str());
    }
    for (const std::string& why : examples.missing()) std::printf("not shown: %s\n", why.c_str());
    return 0;
}
