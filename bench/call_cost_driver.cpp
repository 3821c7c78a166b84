// SPDX-License-Identifier: MIT
// Calls the routine, its hand-written floor or a wrapper of the routine down
// one path a given number of times, for callgrind to count:
// `call_cost_driver routine|asm_floor|long_wrapper|int_wrapper success|failure CALLS`.
#include <signal.h>

#include <cstdlib>
#include <cstring>

#include "bench/floor_syscall_ret.h"
#include "bench/measured.h"
#include "bench/wrappers.h"
#include "syscall/syscall.h"

namespace {
// Read and written through volatile, so the compiler folds no call away.
volatile unsigned long input;
volatile long sink;
}  // namespace

int main(int argc, char** argv) {
    // In a -pg build the profiling timer's signal may come after the exit code
    // has put back its default action, which kills the process under
    // callgrind: blocked, it never arrives.
    sigset_t profiling;
    sigemptyset(&profiling);
    sigaddset(&profiling, SIGPROF);
    sigprocmask(SIG_BLOCK, &profiling, nullptr);
    if (argc != 4) return 2;
    enum class Measured { routine, floor, long_wrapper, int_wrapper };
    Measured which = Measured::routine;
    if (std::strcmp(argv[1], measured::kFloor) == 0) {
        which = Measured::floor;
    } else if (std::strcmp(argv[1], measured::kLongWrapper) == 0) {
        which = Measured::long_wrapper;
    } else if (std::strcmp(argv[1], measured::kIntWrapper) == 0) {
        which = Measured::int_wrapper;
    } else if (std::strcmp(argv[1], measured::kRoutine) != 0) {
        return 2;
    }
    const bool failure = std::strcmp(argv[2], measured::kFailure) == 0;
    if (!failure && std::strcmp(argv[2], measured::kSuccess) != 0) return 2;
    const long calls = std::atol(argv[3]);
    for (long i = 0; i < calls; ++i) {
        // Failures run through error numbers 1..4095, successes through small results.
        const auto n = static_cast<unsigned long>(i % 4095 + 1);
        input = failure ? 0 - n : n;
        // Called directly, as a wrapper calls it: under retpolines or
        // speculative-load hardening an indirect call would go through a
        // thunk, which callgrind would then count as the caller.
        switch (which) {
            case Measured::routine: sink = __syscall_ret(input); break;
            case Measured::floor: sink = floor_syscall_ret(input); break;
            case Measured::long_wrapper: sink = long_wrapper(input); break;
            case Measured::int_wrapper: sink = int_wrapper(input); break;
        }
        if ((sink == -1) != failure) return 1;
    }
    return 0;
}
