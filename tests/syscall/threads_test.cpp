// SPDX-License-Identifier: MIT
// Error numbers stay with the thread whose call failed, with many threads
// calling at once.
#include <gtest/gtest.h>

#include <latch>
#include <set>
#include <thread>
#include <vector>

#include "platform/errno/errno_location.h"
#include "syscall/syscall.h"
#include "tests/support/processors.h"

namespace {

constexpr long kCallsPerThread = 1'000'000;

unsigned thread_count() { return 4 * usable_processors(); }

struct Outcome {
    int* slot = nullptr;
    long wrong_results = 0;
    long wrong_errors = 0;
};

// Mixed calls: two failures, then a success, over and over. Each failure's
// error number differs from call to call and, at the same call, from thread
// to thread; after every call the thread's slot must hold its own last one.
void run(unsigned thread, std::latch& start, Outcome& out) {
    out.slot = ___errno_location();
    int last_error = 0;
    *out.slot = last_error;
    start.arrive_and_wait();
    for (long call = 0; call < kCallsPerThread; ++call) {
        if (call % 3 == 2) {
            const long result = __syscall_ret(static_cast<unsigned long>(call));
            if (result != call) ++out.wrong_results;
        } else {
            last_error = static_cast<int>(1 + (thread * 131 + static_cast<unsigned long>(call)) % 4095);
            const long result = __syscall_ret(0UL - static_cast<unsigned long>(last_error));
            if (result != -1) ++out.wrong_results;
        }
        if (*___errno_location() != last_error) ++out.wrong_errors;
    }
}

TEST(Threads, EachThreadSeesOnlyItsOwnErrorNumbers) {
    const unsigned threads = thread_count();
    std::vector<Outcome> outcomes(threads);
    std::latch start(threads);
    {
        std::vector<std::jthread> running;
        for (unsigned t = 0; t < threads; ++t) running.emplace_back(run, t, std::ref(start), std::ref(outcomes[t]));
    }

    std::set<int*> slots;
    for (const Outcome& out : outcomes) {
        EXPECT_EQ(out.wrong_results, 0);
        EXPECT_EQ(out.wrong_errors, 0);
        slots.insert(out.slot);
    }
    EXPECT_EQ(slots.size(), threads) << "threads share an errno slot";
}

}  // namespace
