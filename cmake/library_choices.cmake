# SPDX-License-Identifier: MIT
# What a library build chose in its own flags, CMAKE_CXX_FLAGS and the
# CMAKE_C_FLAGS carried after them, that the routine's build and its check
# follow: whether it ships unwind tables, and the control-flow protection
# marks it asks for.

# <var> ON when the library's C code has unwind tables by its compiler's rule
# on x86-64, OFF when it has none: it has them under the last of
# -f[no-]asynchronous-unwind-tables (on when the flags name neither), under
# the last of -f[no-]unwind-tables, or under the last of -f[no-]exceptions
# (both off when named by neither). GCC and clang from 14 on alike; the rule
# README.md's commands for a build without CMake follow too.
function(syscall_ret_library_unwind_tables var)
    separate_arguments(flags UNIX_COMMAND "${CMAKE_CXX_FLAGS} ${CMAKE_C_FLAGS}")
    set(asynchronous ON)
    set(synchronous OFF)
    set(exceptions OFF)
    foreach(flag IN LISTS flags)
        if(flag MATCHES "^-f(no-)?(asynchronous-unwind-tables|unwind-tables|exceptions)$")
            set(on ON)
            if(CMAKE_MATCH_1)
                set(on OFF)
            endif()
            if(CMAKE_MATCH_2 STREQUAL "asynchronous-unwind-tables")
                set(asynchronous ${on})
            elseif(CMAKE_MATCH_2 STREQUAL "unwind-tables")
                set(synchronous ${on})
            else()
                set(exceptions ${on})
            endif()
        endif()
    endforeach()
    set(ships OFF)
    if(asynchronous OR synchronous OR exceptions)
        set(ships ON)
    endif()
    set(${var} ${ships} PARENT_SCOPE)
endfunction()

# <var> the marks the last -fcf-protection of the flags asks for, in
# syscall-ret-verify's words (none, ibt, shstk, ibt,shstk); empty when the
# flags name none, and the compiler's default decides.
function(syscall_ret_library_marks var)
    separate_arguments(flags UNIX_COMMAND "${CMAKE_CXX_FLAGS} ${CMAKE_C_FLAGS}")
    set(marks "")
    foreach(flag IN LISTS flags)
        if(flag STREQUAL "-fcf-protection" OR flag STREQUAL "-fcf-protection=full")
            set(marks "ibt,shstk")
        elseif(flag STREQUAL "-fcf-protection=branch")
            set(marks "ibt")
        elseif(flag STREQUAL "-fcf-protection=return")
            set(marks "shstk")
        elseif(flag STREQUAL "-fcf-protection=none")
            set(marks "none")
        endif()
    endforeach()
    set(${var} "${marks}" PARENT_SCOPE)
endfunction()
