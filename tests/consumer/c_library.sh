#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds a library in C alone that adds the routine's directory (c_library/),
# with code-generation flags in CMAKE_C_FLAGS only: the routine must be
# compiled with them (configuring names the C-only flags it leaves out, and
# the C++ compiler warns about none it is given), its
# module must keep the IBT and SHSTK marks, its static library, installed
# with install(EXPORT), must hold the routine, and a module built from the
# installed library alone (c_library/user/) must load, call the routine and
# export nothing but its wrapper.
# Usage: c_library.sh CMAKE SOURCE_DIR CONFIG C_COMPILER CXX_COMPILER WORK_DIR C_FLAGS CONFIG_C_FLAGS
set -euo pipefail
cmake=$1 source_dir=$2 config=$3 cc=$4 cxx=$5 work=$6 c_flags=$7 config_c_flags=$8
here=$source_dir/tests/consumer
. "$here/common.sh"
start_work "$config" "$work"
prefix=$work/prefix
# The library's flags are C flags alone, as a C library keeps them: the
# build's own, code-generation flags, and ones that C++ has not: C's inline
# rules, for every compiler; GCC's jump alignment, which clang ignores with a
# warning; excess precision as C defines it, which clang before 16 ignores
# with a warning and GCC before 13 has not implemented for C++.
carried=(-fcf-protection -fstack-clash-protection -march=x86-64-v2)
c_only=(-fgnu89-inline -falign-jumps=1 -fexcess-precision=standard)
if "$cxx" --version | grep -q clang; then
    if [ "$("$cxx" -dumpversion | cut -d. -f1)" -lt 16 ]; then
        refused=("${c_only[@]}")
    else
        refused=(-fgnu89-inline -falign-jumps=1)
        carried+=(-fexcess-precision=standard)
    fi
elif [ "$("$cxx" -dumpversion | cut -d. -f1)" -lt 13 ]; then
    refused=(-fgnu89-inline -fexcess-precision=standard)
    carried+=(-falign-jumps=1)
else
    refused=(-fgnu89-inline)
    carried+=(-falign-jumps=1 -fexcess-precision=standard)
fi
library_flags="$c_flags ${carried[*]} ${c_only[*]}"
# GCC refuses return and branch thunks beside -fcf-protection: a build that
# asks for them gets a library that keeps plain returns and branches.
case " $c_flags " in
    *" -mfunction-return="* | *" -mindirect-branch="*) library_flags+=" -mfunction-return=keep -mindirect-branch=keep" ;;
esac
# The README's lines for a library's own archive, as it has them.
"$source_dir/tests/support/document_block" "$source_dir/README.md" "<!-- archive of its own -->" >"$work/archive.cmake"
grep -q syscall_ret_objects "$work/archive.cmake" || { echo "no archive lines in README.md"; exit 1; }
configured=$("$cmake" -S "$here/c_library" -B "$work/library" -G Ninja -DCMAKE_BUILD_TYPE="$config" \
    -DREADME_ARCHIVE_LINES="$work/archive.cmake" \
    -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_C_FLAGS="$library_flags" -DCMAKE_CXX_FLAGS= \
    -DCMAKE_EXPORT_COMPILE_COMMANDS=ON -DSYSCALL_RET_SOURCE_DIR="$source_dir" 2>&1) ||
    { printf '%s\n' "$configured"; exit 1; }
# The warning's list, its lines joined (CMake wraps a warning's text).
named=$(tr -s ' \n' '  ' <<<"$configured" | sed -n 's/.*syscall_ret is built without \(.*\) of CMAKE_C_FLAGS:.*/\1/p')
if [ "$named" != "${refused[*]}" ]; then
    printf '%s\n' "$configured"
    echo "configuring named \"$named\" as left out, not \"${refused[*]}\""
    exit 1
fi
# The routine alone first: the C++ compiler must not warn about a flag it was given.
built=$("$cmake" --build "$work/library" --target syscall_ret 2>&1) || { printf '%s\n' "$built"; exit 1; }
if grep -q -i warning <<<"$built"; then
    printf '%s\n' "$built"
    echo "the routine's compile warns"
    exit 1
fi
built=$("$cmake" --build "$work/library" 2>&1) || { printf '%s\n' "$built"; exit 1; }

# The routine's own compile command, as the build ran it.
command=$(awk '/"command":/ && /syscall_ret\.cpp/' "$work/library/compile_commands.json")
for flag in "${carried[@]}"; do
    grep -q -- " $flag " <<<"$command" || { echo "the routine is compiled without $flag: $command"; exit 1; }
done
for flag in "${refused[@]}"; do
    if grep -q -- " $flag " <<<"$command"; then
        echo "the routine is compiled with $flag: $command"
        exit 1
    fi
done
echo "flags: the routine is compiled with ${carried[*]}, without ${refused[*]}"

# The module keeps the marks unless an object linked into it lacks them: the
# linker names each such object (-z cet-report=warning). None may be this
# build's; a runtime the build's flags link in (clang's profile runtime) may
# be, and then the module has no marks for its sake alone.
unmarked=$(sed -n 's/^[^ ]*ld[^ ]*: \(.*\): warning: missing IBT and SHSTK properties$/\1/p' <<<"$built" | LC_ALL=C sort -u)
# The build's own objects are named relative to its directory, or under it.
own=$(grep -v -e '^/' -e '^$' <<<"$unmarked" || true; grep -F "$work/library" <<<"$unmarked" || true)
if [ -n "$own" ]; then
    echo "objects of the library's build without IBT and SHSTK marks:" $own
    exit 1
fi
marks=$(readelf -n "$work/library/libmarks_module.so" | sed -n 's/.*x86 feature: //p')
if [ -n "$unmarked" ]; then
    [ -z "$marks" ] || { echo "the module has marks ($marks) though the linker named" $unmarked; exit 1; }
    echo "marks: every object of the library's build has IBT and SHSTK; the module has none for" $unmarked
elif [ "$marks" != "IBT, SHSTK" ]; then
    echo "the module's marks: ${marks:-none}"
    exit 1
else
    echo "marks: the module keeps IBT and SHSTK"
fi
quiet "$cmake" --install "$work/library" --prefix "$prefix"

archive=$prefix/lib/libmylibc.a
[ -f "$archive" ] || { echo "not installed: $archive"; exit 1; }
routine=$(readelf -W -s "$archive" | awk '$8 == "__syscall_ret" && $7 != "UND" { print $4, $5, $6 }')
if [ "$routine" != "FUNC GLOBAL HIDDEN" ]; then
    echo "the installed archive's __syscall_ret: ${routine:-not defined}"
    exit 1
fi
echo "archive: defines __syscall_ret, global and hidden"

loader=$work/load_consumer
build_loader "$loader" "$cc" $c_flags $config_c_flags
quiet "$cmake" -S "$here/c_library/user" -B "$work/user" -G Ninja -DCMAKE_BUILD_TYPE="$config" \
    -DCMAKE_C_COMPILER="$cc" -DCMAKE_C_FLAGS="$c_flags" -DCMAKE_PREFIX_PATH="$prefix"
quiet "$cmake" --build "$work/user"
check_module "module from the installed archive" "$loader" "$work/user/libconsumer.so"
