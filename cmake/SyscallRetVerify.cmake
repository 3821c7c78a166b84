# SPDX-License-Identifier: MIT
# syscall_ret_verify(TARGET <target> [CALLERS [TRANSLATED <name>...] [STRICT]])
#
# Adds a test, syscall_ret_verify.<target>, that runs syscall-ret-verify on
# the file <target> builds, and checks the routine as that target ships it:
# a static library (the routine's own archive, or the build's archive of its
# objects: the object that defines __syscall_ret is checked by the object
# contract), or a shared library, a module or an executable (the routine as
# linked into it, by the module's rules). The test passes when every rule
# and the translation proof hold, and fails naming each broken rule. The
# build's C++ compiler decides the ceilings the paths are held to, in every
# configuration: the routine's target compiles it optimized.
# CALLERS, for a linked target, walks every system call of its code to the
# routine too (--callers): TRANSLATED names the sites the library translates
# itself (--translated), STRICT fails on a site the walk cannot decide.
# The build's flags (CMAKE_CXX_FLAGS, CMAKE_C_FLAGS) decide whether the
# routine must carry unwind tables (library_choices.cmake), and the marks of
# their last -fcf-protection the routine's object must carry exactly.
#
# syscall_ret_verify_choices(<var>) sets <var> to the options those
# choices give the command, for a build that runs it itself.
#
# Defined when the directory is added with SYSCALL_RET_VERIFY on, and by
# find_package(syscall_ret) when the package was installed with the command.
include(${CMAKE_CURRENT_LIST_DIR}/library_choices.cmake)

# What the build's flags chose: no unwind tables, and the control-flow
# protection marks, which the object must then carry exactly.
function(syscall_ret_verify_choices var)
    syscall_ret_library_unwind_tables(unwind_tables)
    syscall_ret_library_marks(marks)
    set(choices "")
    if(NOT unwind_tables)
        list(APPEND choices --no-unwind-tables)
    endif()
    if(marks)
        list(APPEND choices --marks ${marks})
    endif()
    set(${var} "${choices}" PARENT_SCOPE)
endfunction()

function(syscall_ret_verify)
    cmake_parse_arguments(PARSE_ARGV 0 arg "CALLERS;STRICT" "TARGET" "TRANSLATED")
    if(NOT arg_TARGET OR arg_UNPARSED_ARGUMENTS OR (NOT arg_CALLERS AND (arg_STRICT OR arg_TRANSLATED)))
        message(FATAL_ERROR "usage: syscall_ret_verify(TARGET <target> [CALLERS [TRANSLATED <name>...] [STRICT]])")
    endif()
    if(NOT TARGET ${arg_TARGET})
        message(FATAL_ERROR "syscall_ret_verify: no target ${arg_TARGET}")
    endif()
    get_target_property(type ${arg_TARGET} TYPE)
    if(NOT type MATCHES "^(STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|EXECUTABLE)$")
        message(FATAL_ERROR "syscall_ret_verify: ${arg_TARGET} is a ${type}: the routine is checked in what a "
            "static library, a shared library, a module or an executable builds")
    endif()
    # The build's C++ compiler, which made the routine's object.
    set(compiler "")
    if(CMAKE_CXX_COMPILER_ID)
        set(compiler --compiler ${CMAKE_CXX_COMPILER_ID})
    endif()
    syscall_ret_verify_choices(choices)
    if(arg_CALLERS)
        if(type STREQUAL "STATIC_LIBRARY")
            message(FATAL_ERROR "syscall_ret_verify: CALLERS walks a linked module's system calls; ${arg_TARGET} "
                "is a static library")
        endif()
        list(APPEND choices --callers)
        foreach(name IN LISTS arg_TRANSLATED)
            list(APPEND choices --translated ${name})
        endforeach()
        if(arg_STRICT)
            list(APPEND choices --strict)
        endif()
    endif()
    add_test(NAME syscall_ret_verify.${arg_TARGET}
        COMMAND syscall::syscall-ret-verify ${compiler} ${choices} $<TARGET_FILE:${arg_TARGET}>
        COMMAND_EXPAND_LISTS)
endfunction()
