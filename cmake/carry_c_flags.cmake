# SPDX-License-Identifier: MIT
# A library build in C keeps its code-generation flags in CMAKE_C_FLAGS, which
# CMake hands to C sources alone. syscall_ret_carry_c_flags(target) gives the
# target's C++ sources the -f and -m options of CMAKE_C_FLAGS that
# CMAKE_CXX_FLAGS lacks: -fcf-protection among them, whose marks a linked
# module keeps only when every object has them. An option the C++ compiler
# refuses, or takes with a warning only (clang ignores GCC's -falign-jumps=),
# is left out, and configuring names the list of those left out.
include(CheckCXXCompilerFlag)

function(syscall_ret_carry_c_flags target)
    separate_arguments(c_flags UNIX_COMMAND "${CMAKE_C_FLAGS}")
    separate_arguments(cxx_flags UNIX_COMMAND "${CMAKE_CXX_FLAGS}")
    # Compile only: a flag that needs link options of its own (-fsanitize=)
    # is still taken.
    set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
    # A warning is a refusal: the option would not do in C++ what it does in C.
    set(CMAKE_REQUIRED_FLAGS -Werror)
    set(carried "")
    set(dropped "")
    foreach(flag IN LISTS c_flags)
        if(NOT flag MATCHES "^-[fm]" OR flag IN_LIST cxx_flags)
            continue()
        endif()
        string(MAKE_C_IDENTIFIER "SYSCALL_RET_CXX_TAKES${flag}" taken)
        check_cxx_compiler_flag("${flag}" ${taken})
        if(${taken})
            list(APPEND carried "${flag}")
        else()
            list(APPEND dropped "${flag}")
        endif()
    endforeach()
    if(dropped)
        list(JOIN dropped " " names)
        message(WARNING "${target} is built without ${names} of CMAKE_C_FLAGS: the C++ compiler refuses "
            "them or ignores them with a warning")
    endif()
    target_compile_options(${target} PRIVATE ${carried})
endfunction()
