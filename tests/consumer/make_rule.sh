#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the README's small library from Make with make/syscall_ret.mk: the
# README's C example as its close.c, a module's own errno, the routine's
# object made by the rule from the build's C flags; runs its `make check`,
# which verifies the archive and the shared object; checks that the include
# directory holds the routine's header alone; links a program with the
# archive and runs it.
# Usage: make_rule.sh SOURCE_DIR VERIFIER C_COMPILER CXX_COMPILER WORK_DIR C_FLAGS CONFIG_C_FLAGS
set -euo pipefail
source_dir=$1 verifier=$2 cc=$3 cxx=$4 work=$5 c_flags="$6 $7"
here=$source_dir/tests/consumer
. "$here/common.sh"

rm -rf "$work"
mkdir -p "$work"
block() { "$source_dir/tests/support/document_block" "$source_dir/README.md" "$1"; }
block "<!-- Make rule -->" >"$work/Makefile"
block "<!-- C example -->" >"$work/close.c"
[ -s "$work/Makefile" ] && [ -s "$work/close.c" ] || { echo "no Make rule or C example found in README.md"; exit 1; }
cp "$here/errno_location.c" "$work/"

# The build's C flags as the library's CFLAGS; the Makefile appends its own.
PATH=$(dirname "$verifier"):$PATH CFLAGS=$c_flags quiet make -C "$work" SYSCALL_RET="$source_dir" CC="$cc" CXX="$cxx" \
    libmylibc.a libmylibc.so check
echo "make check: the verifier holds the routine in the archive and the shared object"

headers=$(cd "$work/build/syscall_ret/include" && find . -type f | LC_ALL=C sort | tr '\n' ' ')
[ "$headers" = "./base/declarations.h ./syscall/syscall.h " ] || { echo "the include directory holds: $headers"; exit 1; }
echo "include directory: the routine's header alone"

quiet "$cc" $c_flags -I "$work/build/syscall_ret/include" -o "$work/program" "$here/c_example_main.c" \
    "$work/libmylibc.a"
"$work/program"
echo "program: close(-1) fails with EBADF through the Make-built archive"
