// SPDX-License-Identifier: MIT
// Each example call made twice in one process, through its wrapper and the
// routine, and through the host C library's syscall(2): same result, same
// error number.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <string>

#include "examples/calls.h"
#include "platform/errno/errno_location.h"
#include "tests/support/edge_cases.h"

namespace {

using routine::kUntouched;

class CrossCheck : public testing::Test {
protected:
    static void SetUpTestSuite() { examples_ = new ExampleCalls; }
    static void TearDownTestSuite() {
        delete examples_;
        examples_ = nullptr;
    }
    static ExampleCalls* examples_;
};

ExampleCalls* CrossCheck::examples_ = nullptr;

TEST_F(CrossCheck, WrappersAgreeWithTheHostCLibrary) {
    ASSERT_EQ(examples_->calls().size() + examples_->missing().size(), examples_->planned());
    for (const ExampleCall& call : examples_->calls()) {
        SCOPED_TRACE(call.name);
        const SyscallArgs& a = call.args;

        *___errno_location() = kUntouched;
        const long wrapped = call.wrapper(a);
        const int wrapped_error = *___errno_location();

        errno = 0;
        const long host = syscall(call.number, a[0], a[1], a[2], a[3]);
        const int host_error = errno;

        EXPECT_EQ(wrapped, host);
        EXPECT_EQ(wrapped, call.expected_result);
        if (host == -1) {
            EXPECT_EQ(wrapped_error, host_error);
            EXPECT_EQ(wrapped_error, call.expected_error);
        } else {
            EXPECT_EQ(wrapped_error, kUntouched) << "a successful call changed errno";
        }
    }
}

// A call that cannot be set up here is reported, not passed over in silence.
TEST_F(CrossCheck, EveryCallCouldBeSetUp) {
    std::string missing;
    for (const std::string& why : examples_->missing()) missing += "\n  " + why;
    if (!missing.empty()) GTEST_SKIP() << "not checked on this machine:" << missing;
}

}  // namespace
