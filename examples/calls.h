/* SPDX-License-Identifier: MIT */
// The system calls the examples make, each with what it works on: shared by
// the demo, which shows them, and the test that checks them against the host
// C library.
#ifndef EXAMPLES_CALLS_H
#define EXAMPLES_CALLS_H

#include <array>
#include <cstddef>
#include <string>
#include <vector>

#include "examples/process_group.h"

using SyscallArgs = std::array<long, 4>;

struct ExampleCall {
    std::string name;  // the call as a reader writes it
    long number;       // its system-call number; `args` are its arguments
    SyscallArgs args;
    long (*wrapper)(const SyscallArgs& args);  // the same call through its wrapper
    long expected_result;                      // what the wrapper should return
    int expected_error;                        // errno after a failure, 0 on success
};

// Owns what the calls work on: a pipe, a memory file, and a descriptor
// owned by a process group.
class ExampleCalls {
public:
    ExampleCalls();
    ~ExampleCalls();
    ExampleCalls(const ExampleCalls&) = delete;
    ExampleCalls& operator=(const ExampleCalls&) = delete;

    const std::vector<ExampleCall>& calls() const { return calls_; }
    // Calls that could not be set up on this machine, each with the reason.
    const std::vector<std::string>& missing() const { return missing_; }
    // How many calls the examples make where everything can be set up: each
    // is in calls() or in missing().
    std::size_t planned() const { return planned_; }

private:
    // Takes a call into calls(), or, when `why_not` says why it cannot be
    // made here, into missing().
    void offer(ExampleCall call, const std::string& why_not);

    std::array<int, 2> pipe_{-1, -1};
    int memory_file_ = -1;
    HighProcessGroup group_;
    std::vector<ExampleCall> calls_;
    std::vector<std::string> missing_;
    std::size_t planned_ = 0;
};

#endif
