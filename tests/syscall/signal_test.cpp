// The routine called from a signal handler that interrupts the same thread
// while it is itself calling the routine.
#include <gtest/gtest.h>

#include <pthread.h>
#include <semaphore.h>
#include <signal.h>
#include <time.h>

#include <atomic>
#include <cerrno>
#include <thread>

#include "platform/errno/errno_location.h"
#include "syscall/syscall.h"

namespace {

constexpr long kCalls = 2'000'000;
constexpr int kSignals = 10'000;  // the loop runs on until this many have interrupted it
constexpr long kMostCalls = 50'000'000;
// Every this many calls the loop reads its signal mask: ThreadSanitizer holds
// a signal back until its thread enters a C library function it watches, as
// pthread_sigmask is, and delivers it there. Unsanitized, signals arrive
// anywhere in the loop.
constexpr long kCallsPerMaskRead = 512;
constexpr int kHandlerError = 4095;  // never used by the interrupted loop

// Read by the interrupting thread too: a lock-free atomic, which a handler
// may use.
std::atomic<int> handled;
static_assert(std::atomic<int>::is_always_lock_free);
// Posted by the handler (sem_post may be called from one): the interrupting
// thread sleeps on it until the last signal has been handled.
sem_t handled_one;
volatile sig_atomic_t handler_mismatches;

// Fails and succeeds through the routine, then restores errno, as any
// handler that may change errno must.
void on_signal(int) {
    int* const slot = ___errno_location();
    const int saved = *slot;
    if (__syscall_ret(0UL - kHandlerError) != -1 || *slot != kHandlerError) handler_mismatches = handler_mismatches + 1;
    if (__syscall_ret(7) != 7 || *slot != kHandlerError) handler_mismatches = handler_mismatches + 1;
    *slot = saved;
    handled.fetch_add(1, std::memory_order_relaxed);
    sem_post(&handled_one);
}

TEST(Signals, HandlerCallsLeaveTheInterruptedCallsRight) {
    struct sigaction action {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    struct sigaction previous {};
    ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);
    handled = 0;
    handler_mismatches = 0;
    ASSERT_EQ(sem_init(&handled_one, 0, 0), 0);

    std::atomic<bool> done{false};
    const pthread_t target = pthread_self();
    // One signal outstanding at a time: the next goes out as soon as the
    // last has been handled, and the sender sleeps in between, leaving the
    // processor to the loop even on a small, busy machine. A storm of
    // signals would mostly coalesce, and cost the loop more in the kernel
    // than it adds interruptions.
    std::thread interrupter([&] {
        while (!done.load(std::memory_order_relaxed)) {
            pthread_kill(target, SIGUSR1);
            timespec deadline{};
            clock_gettime(CLOCK_REALTIME, &deadline);
            deadline.tv_nsec += 10'000'000;  // and again after 10 ms, whatever happened
            if (deadline.tv_nsec >= 1'000'000'000) {
                deadline.tv_sec += 1;
                deadline.tv_nsec -= 1'000'000'000;
            }
            while (sem_timedwait(&handled_one, &deadline) != 0 && errno == EINTR) {
            }
        }
    });

    long wrong = 0;
    sigset_t mask;
    for (long call = 0; call < kMostCalls && (call < kCalls || handled < kSignals); ++call) {
        const int error = static_cast<int>(1 + call % 4094);
        if (__syscall_ret(0UL - static_cast<unsigned long>(error)) != -1) ++wrong;
        if (*___errno_location() != error) ++wrong;
        if (__syscall_ret(static_cast<unsigned long>(call)) != call) ++wrong;
        if (*___errno_location() != error) ++wrong;
        if (call % kCallsPerMaskRead == 0) pthread_sigmask(SIG_BLOCK, nullptr, &mask);
    }
    done = true;
    interrupter.join();
    sigaction(SIGUSR1, &previous, nullptr);
    sem_destroy(&handled_one);

    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(handler_mismatches, 0);
    RecordProperty("signals_handled", handled.load());
    EXPECT_GE(handled, kSignals) << "too few signals arrived during the loop";
}

}  // namespace
