// SPDX-License-Identifier: MIT
// What the system calls promise, against the host's own numbers for them.
#include "verify/rules/system_calls.h"

#include <gtest/gtest.h>
#include <sys/syscall.h>

#include <string>

namespace {

using namespace syscall_ret::verify;

// One expected row of the table, compared field by field with what system_call() returns for the
// number.
struct Promise {
    long number;
    const char* name;
    // The three flags are independent: exit has returns false, yet its can_fail and fits_32_bits
    // are still compared, both as true.
    bool can_fail, fits_32_bits, returns;
    CallForm form;
};

// brk cannot fail here because the Linux call reports failure by returning the unchanged break,
// not a negative error number. lseek, mmap, mremap, brk and shmat return offsets or addresses,
// which may need more than 32 bits.
const Promise kPromises[] = {
    {SYS_read, "read", true, true, true, CallForm::plain},
    {SYS_write, "write", true, true, true, CallForm::plain},
    {SYS_close, "close", true, true, true, CallForm::plain},
    {SYS_lseek, "lseek", true, false, true, CallForm::plain},
    {SYS_mmap, "mmap", true, false, true, CallForm::mmap},
    {SYS_mremap, "mremap", true, false, true, CallForm::mmap},
    {SYS_brk, "brk", false, false, true, CallForm::brk},
    {SYS_getpid, "getpid", false, true, true, CallForm::plain},
    {SYS_gettid, "gettid", false, true, true, CallForm::plain},
    {SYS_exit, "exit", true, true, false, CallForm::plain},
    {SYS_exit_group, "exit_group", true, true, false, CallForm::plain},
    {SYS_rt_sigreturn, "rt_sigreturn", true, true, false, CallForm::plain},
    {SYS_vfork, "vfork", true, true, true, CallForm::vfork},
    {SYS_clone, "clone", true, true, true, CallForm::clone},
    {SYS_fork, "fork", true, true, true, CallForm::fork},
    {SYS_shmat, "shmat", true, false, true, CallForm::plain},
};

TEST(SystemCalls, PromiseWhatEachCallDoes) {
    for (const Promise& p : kPromises) {
        const SystemCall* c = system_call(static_cast<std::uint64_t>(p.number));
        // Stops the test at a missing entry, since the lines below dereference c.
        ASSERT_NE(c, nullptr) << p.name;
        // Wrapped in std::string so that the text is compared, not the two pointers.
        EXPECT_EQ(std::string(c->name), p.name);
        EXPECT_EQ(c->can_fail, p.can_fail) << p.name;
        EXPECT_EQ(c->fits_32_bits, p.fits_32_bits) << p.name;
        EXPECT_EQ(c->returns, p.returns) << p.name;
        EXPECT_EQ(c->form, p.form) << p.name;
    }
}

// Each number once, under the number it is asked by; none past the table.
TEST(SystemCalls, AnswerByNumber) {
    unsigned known = 0;
    for (std::uint64_t n = 0; n < 1024; ++n) {
        // A gap in the numbering gives null and is skipped; only entries found are counted.
        if (const SystemCall* c = system_call(n)) {
            EXPECT_EQ(c->number, n);
            ++known;
        }
    }
    // Keeps the loop from passing vacuously if lookups return null.
    EXPECT_GT(known, 300U);
    EXPECT_EQ(system_call(100000), nullptr);
    // The largest 64-bit number, where adding one would wrap to 0.
    EXPECT_EQ(system_call(~0ULL), nullptr);
}

}  // namespace
