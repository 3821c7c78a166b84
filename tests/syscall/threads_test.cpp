// Error numbers stay with the thread whose call failed.
#include <gtest/gtest.h>

#include <latch>
#include <set>
#include <thread>
#include <vector>

#include "platform/errno/errno_location.h"
#include "syscall/syscall.h"

namespace {

constexpr int kThreads = 8;
constexpr int kRounds = 20000;

struct Outcome {
    int* slot = nullptr;
    long mismatches = 0;
};

// At every round each thread fails with an error number no other thread uses
// in that round, then succeeds; its slot must hold its own last error number.
void run(int thread, std::latch& start, Outcome& out) {
    out.slot = ___errno_location();
    start.arrive_and_wait();
    for (int round = 0; round < kRounds; ++round) {
        const int error = 1 + (thread + round * kThreads) % 4095;
        const long failed = __syscall_ret(0UL - static_cast<unsigned long>(error));
        const long passed = __syscall_ret(static_cast<unsigned long>(round));
        if (failed != -1 || passed != round || *___errno_location() != error) ++out.mismatches;
    }
}

TEST(Threads, EachThreadSeesOnlyItsOwnErrorNumbers) {
    std::vector<Outcome> outcomes(kThreads);
    std::latch start(kThreads);
    {
        std::vector<std::jthread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back(run, t, std::ref(start), std::ref(outcomes[static_cast<std::size_t>(t)]));
        }
    }

    std::set<int*> slots;
    for (const Outcome& out : outcomes) {
        EXPECT_EQ(out.mismatches, 0);
        slots.insert(out.slot);
    }
    EXPECT_EQ(slots.size(), static_cast<std::size_t>(kThreads)) << "threads share an errno slot";
}

}  // namespace
