# SPDX-License-Identifier: MIT
# A library build in C keeps its code-generation flags in CMAKE_C_FLAGS, which
# CMake hands to C sources alone. syscall_ret_carry_c_flags(target) gives the
# target's C++ sources the -f and -m options of CMAKE_C_FLAGS that
# CMAKE_CXX_FLAGS lacks: -fcf-protection among them, whose marks a linked
# module keeps only when every object has them. An option the C++ compiler
# refuses is left out, and configuring says so by name.
include(CheckCXXCompilerFlag)

function(syscall_ret_carry_c_flags target)
    separate_arguments(c_flags UNIX_COMMAND "${CMAKE_C_FLAGS}")
    separate_arguments(cxx_flags UNIX_COMMAND "${CMAKE_CXX_FLAGS}")
    # Compile only: a flag that needs link options of its own (-fsanitize=)
    # is still taken.
    set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
    set(carried "")
    foreach(flag IN LISTS c_flags)
        if(NOT flag MATCHES "^-[fm]" OR flag IN_LIST cxx_flags)
            continue()
        endif()
        string(MAKE_C_IDENTIFIER "SYSCALL_RET_CXX_TAKES${flag}" taken)
        check_cxx_compiler_flag("${flag}" ${taken})
        if(${taken})
            list(APPEND carried "${flag}")
        else()
            message(WARNING "CMAKE_C_FLAGS has ${flag}, which the C++ compiler refuses: "
                "${target} is built without it")
        endif()
    endforeach()
    target_compile_options(${target} PRIVATE ${carried})
endfunction()
