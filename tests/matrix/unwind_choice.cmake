# SPDX-License-Identifier: MIT
# What syscall_ret_verify() and the routine's target decide of unwind tables
# for the flags in C_FLAGS (as CMAKE_C_FLAGS), run with cmake -P: prints
# "tables ON|OFF" and the options the command is given.
cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/SyscallRetVerify.cmake)
set(CMAKE_C_FLAGS "${C_FLAGS}")
syscall_ret_library_unwind_tables(tables)
syscall_ret_verify_choices(choices)
message("tables ${tables}; options ${choices}")
