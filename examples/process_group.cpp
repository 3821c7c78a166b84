// SPDX-License-Identifier: MIT
#include "examples/process_group.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {
constexpr pid_t kLargestErrorNumber = 4095;
// Process ids are handed out in rising order and wrap at pid_max (32768 by
// default): this many short-lived children reach past 4095 wherever that is
// possible at all.
constexpr int kMostForks = 70000;
}  // namespace

HighProcessGroup::HighProcessGroup() {
    const pid_t parent = getpid();
    for (int i = 0; i < kMostForks; ++i) {
        const pid_t child = fork();
        if (child < 0) {
            why_not_ = "fork failed";
            return;
        }
        if (child == 0) {
            // Only async-signal-safe calls between fork and _exit.
            if (getpid() <= kLargestErrorNumber) _exit(0);
            // Never outlive the parent, even when it dies without cleaning up.
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (getppid() != parent) _exit(0);
            setpgid(0, 0);
            for (;;) pause();
        }
        if (child > kLargestErrorNumber) {
            // Also made here, so the group exists before the constructor returns.
            setpgid(child, child);
            leader_ = child;
            return;
        }
        waitpid(child, nullptr, 0);
    }
    why_not_ = "no process id above 4095 came up";
}

HighProcessGroup::~HighProcessGroup() {
    if (leader_ == 0) return;
    kill(leader_, SIGKILL);
    waitpid(leader_, nullptr, 0);
}
