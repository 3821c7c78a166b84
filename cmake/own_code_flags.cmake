# SPDX-License-Identifier: MIT
# Where a toolchain defect stops the project's own C++ beyond the routine (the
# verifier, the examples, the tests and the benchmarks) from building under a
# flag a library build passes, that code takes the flag in a form that builds
# or goes without it. The routine, added before this runs, keeps the build's
# flags whole. Each defect with what it does:
# - clang, -finstrument-functions: clang calls libstdc++'s always-inline
#   allocator functions out of line, which libstdc++ does not export, and every
#   link fails (undefined std::allocator<char>::allocate); instrumented after
#   inlining instead, which links.
# - clang, -mspeculative-load-hardening: clang 14 miscompiles the verifier's
#   switches with it (a SIGSEGV in the first one it runs); built without.
# - GCC, -fpatchable-function-entry=N,M: GCC 12 records the patch areas of
#   inline functions in a table the linker cannot drop with their COMDAT
#   groups, and links fail ("defined in discarded section"); built without.
include(${CMAKE_CURRENT_LIST_DIR}/replace_flag.cmake)
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    syscall_ret_replace_flag(CMAKE_CXX_FLAGS -finstrument-functions -finstrument-functions-after-inlining)
    syscall_ret_replace_flag(CMAKE_CXX_FLAGS -mspeculative-load-hardening "")
elseif(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    syscall_ret_replace_flag(CMAKE_CXX_FLAGS "-fpatchable-function-entry=[0-9,]+" "")
endif()
