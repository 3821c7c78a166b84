# SPDX-License-Identifier: MIT
# syscall_ret_replace_flag(<var> <pattern> <replacement>) replaces every flag
# of the flags variable <var> that the regular expression <pattern> matches
# whole with <replacement>, which may be empty, in the caller's scope: how a
# directory takes a build's flags but one, for the targets it defines.
function(syscall_ret_replace_flag var pattern replacement)
    set(flags " ${${var}} ")
    # Again until none is left: two matches side by side share a space.
    while(flags MATCHES " ${pattern} ")
        string(REGEX REPLACE " ${pattern} " " ${replacement} " flags "${flags}")
    endwhile()
    string(STRIP "${flags}" flags)
    set(${var} "${flags}" PARENT_SCOPE)
endfunction()
