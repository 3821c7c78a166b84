# SPDX-License-Identifier: MIT
# What a library build chose in its own flags, CMAKE_CXX_FLAGS and the
# CMAKE_C_FLAGS carried after them, that the routine's build and its check
# follow: whether it ships unwind tables, and the control-flow protection
# marks it asks for.

# <var> OFF when the flags name both -fno-asynchronous-unwind-tables and
# -fno-unwind-tables and none of -fasynchronous-unwind-tables,
# -funwind-tables and -fexceptions (under which the library's C code keeps
# its tables), ON otherwise: the rule README.md's commands for a build
# without CMake follow too.
function(syscall_ret_library_unwind_tables var)
    separate_arguments(flags UNIX_COMMAND "${CMAKE_CXX_FLAGS} ${CMAKE_C_FLAGS}")
    set(ships ON)
    if("-fno-asynchronous-unwind-tables" IN_LIST flags AND "-fno-unwind-tables" IN_LIST flags
       AND NOT "-fasynchronous-unwind-tables" IN_LIST flags AND NOT "-funwind-tables" IN_LIST flags
       AND NOT "-fexceptions" IN_LIST flags)
        set(ships OFF)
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
