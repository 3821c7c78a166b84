#!/bin/sh
# SPDX-License-Identifier: MIT
# The routine's own flags, which follow the library's on the command line
# that compiles syscall/syscall_ret.cpp, so that the routine's win where the
# two disagree (README.md, "Without CMake", says what each overrides).
# Prints them on one line; with --verify, the options syscall-ret-verify
# takes for what the library's flags chose instead: --no-unwind-tables where
# the routine ships none, --marks for the last -fcf-protection.
# Usage: routine_flags.sh [--verify] CXX CXXFLAGS   (the library build's C++ compiler and flags)
set -euf
verify=""
if [ "$1" = --verify ]; then verify=yes && shift; fi
cxx=$1 cxxflags=$2

# shellcheck disable=SC2086  # a compiler command may be more than one word
case "$($cxx --version)" in
    *clang*) clang_only="-fomit-frame-pointer -mfentry -mno-speculative-load-hardening -fno-profile-generate" ;;
    *) clang_only="" ;;
esac
# The library's unwind tables, as its C code has them on x86-64: under the
# last of -f[no-]asynchronous-unwind-tables (on unnamed), of
# -f[no-]unwind-tables or of -f[no-]exceptions (both off unnamed).
asynchronous=y synchronous=n exceptions=n
for flag in $cxxflags; do
    case $flag in
        -fasynchronous-unwind-tables) asynchronous=y ;;
        -fno-asynchronous-unwind-tables) asynchronous=n ;;
        -funwind-tables) synchronous=y ;;
        -fno-unwind-tables) synchronous=n ;;
        -fexceptions) exceptions=y ;;
        -fno-exceptions) exceptions=n ;;
    esac
done
unwind_tables="-fasynchronous-unwind-tables"
[ "$asynchronous$synchronous$exceptions" != nnn ] || unwind_tables="-fno-asynchronous-unwind-tables -fno-unwind-tables"
if [ -n "$verify" ]; then
    marks=""
    for flag in $cxxflags; do
        case $flag in
            -fcf-protection | -fcf-protection=full) marks=ibt,shstk ;;
            -fcf-protection=branch) marks=ibt ;;
            -fcf-protection=return) marks=shstk ;;
            -fcf-protection=none) marks=none ;;
        esac
    done
    options=""
    [ "$unwind_tables" = -fasynchronous-unwind-tables ] || options="--no-unwind-tables"
    [ -z "$marks" ] || options="${options:+$options }--marks $marks"
    echo "$options"
    exit 0
fi
flags="-std=c++20 -fPIC -fno-exceptions -O2 -foptimize-sibling-calls -fno-split-stack -mno-stackrealign"
flags="$flags -mcmodel=small -fno-sanitize=address,hwaddress,leak,thread,undefined $unwind_tables -fno-lto"
echo "$flags${clang_only:+ $clang_only}"
