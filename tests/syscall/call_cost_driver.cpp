// Calls the routine down one path a given number of times, for callgrind to
// count: `call_cost_driver success|failure CALLS`.
#include <cstdlib>
#include <cstring>

#include "syscall/syscall.h"

namespace {
// Read and written through volatile, so the compiler folds no call away.
volatile unsigned long input;
volatile long sink;
}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    const bool failure = std::strcmp(argv[1], "failure") == 0;
    if (!failure && std::strcmp(argv[1], "success") != 0) return 2;
    const long calls = std::atol(argv[2]);
    for (long i = 0; i < calls; ++i) {
        // Failures run through error numbers 1..4095, successes through small results.
        const auto n = static_cast<unsigned long>(i % 4095 + 1);
        input = failure ? 0 - n : n;
        sink = __syscall_ret(input);
        if ((sink == -1) != failure) return 1;
    }
    return 0;
}
