// SPDX-License-Identifier: MIT
// The main of every test executable. A test run that names the configuration
// it tests (SYSCALL_RET_TEST_CONFIG, set by the test presets) refuses to run
// an executable built for another one: a run that claims to test Release must
// never test the Debug binaries instead.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    const char* claimed = std::getenv("SYSCALL_RET_TEST_CONFIG");
    if (claimed != nullptr && std::strcmp(claimed, TEST_BUILD_CONFIG) != 0 && !GTEST_FLAG_GET(list_tests)) {
        std::fprintf(stderr, "%s was built for configuration \"%s\", but this run tests \"%s\"\n", argv[0],
                     TEST_BUILD_CONFIG, claimed);
        return 1;
    }
    return RUN_ALL_TESTS();
}
