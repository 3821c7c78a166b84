// SPDX-License-Identifier: MIT
// The routine called from a signal handler that interrupts the same thread
// while it is itself calling the routine.
#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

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
constexpr int kHandlerError = 4095;       // never used by the interrupted loop
constexpr long kSignalInterval = 20'000;  // nanoseconds

volatile sig_atomic_t handled;
volatile sig_atomic_t handler_mismatches;

// Fails and succeeds through the routine, then restores errno, as any
// handler that may change errno must.
void on_signal(int) {
    int* const slot = ___errno_location();
    const int saved = *slot;
    if (__syscall_ret(0UL - kHandlerError) != -1 || *slot != kHandlerError) handler_mismatches = handler_mismatches + 1;
    if (__syscall_ret(7) != 7 || *slot != kHandlerError) handler_mismatches = handler_mismatches + 1;
    *slot = saved;
    handled = handled + 1;
}

TEST(Signals, HandlerCallsLeaveTheInterruptedCallsRight) {
    struct sigaction action{};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    struct sigaction previous{};
    ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);
    handled = 0;
    handler_mismatches = 0;

    // A timer on the monotonic clock signals this very thread every 20 us,
    // at whatever point of the loop it has reached. The kernel raises the
    // signals itself, so they keep coming when the machine is busy and no
    // other thread would get to send one.
    sigevent event{};
    event.sigev_notify = SIGEV_THREAD_ID;
    event.sigev_signo = SIGUSR1;
    event._sigev_un._tid = gettid();  // sigev_notify_thread_id, which this C library does not name
    timer_t timer;
    ASSERT_EQ(timer_create(CLOCK_MONOTONIC, &event, &timer), 0);
    const itimerspec every{{0, kSignalInterval}, {0, kSignalInterval}};
    ASSERT_EQ(timer_settime(timer, 0, &every, nullptr), 0);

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
    timer_delete(timer);
    // A signal still pending is taken here, while the handler is installed.
    pthread_sigmask(SIG_BLOCK, nullptr, &mask);
    sigaction(SIGUSR1, &previous, nullptr);

    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(handler_mismatches, 0);
    RecordProperty("signals_handled", static_cast<int>(handled));
    EXPECT_GE(handled, kSignals) << "too few signals arrived during the loop";
}

}  // namespace
