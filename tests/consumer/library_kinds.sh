#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the README's other kinds of library as it says, the routine's
# object made by its lines for a build without CMake: a header-only
# library's program of two files (header-only), and a shared object whose
# hidden accessor calls through to an overridable one (overridable), loaded
# by a program that overrides it. Checks each module with the verifier and
# runs the program.
# Usage: library_kinds.sh KIND SOURCE_DIR C_COMPILER CXX_COMPILER VERIFIER WORK_DIR C_FLAGS CXX_FLAGS
#                         VERIFIER_CHOICES
set -euo pipefail
kind=$1 source_dir=$2 cc=$3 cxx=$4 verifier=$5 work=$6 c_flags=$7 cxx_flags=$8 choices=$9
here=$source_dir/tests/consumer
. "$here/common.sh"

rm -rf "$work"
mkdir -p "$work"
cd "$work"
export CC=$cc CFLAGS=$c_flags CXX=$cxx CXXFLAGS=$cxx_flags SYSCALL_RET=$source_dir
export SYSCALL_RET_OBJECT=$work/syscall_ret.o
commands=$("$source_dir/tests/support/document_block" "$source_dir/README.md" "<!-- build without CMake -->")
quiet bash -euo pipefail -c "$commands"
case $kind in
    header-only)
        "$source_dir/tests/support/document_block" "$source_dir/README.md" "<!-- header-only library -->" >mylib.h
        [ -s mylib.h ] || { echo "no header-only library found in README.md"; exit 1; }
        cp "$here/header_only_main.c" main.c
        cp "$here/header_only_other.c" other.c
        # The README's own line, after the library's header.
        link=$("$source_dir/tests/support/document_block" "$source_dir/README.md" "<!-- header-only program -->")
        [ -n "$link" ] || { echo "no build line for the header-only library in README.md"; exit 1; }
        quiet bash -euo pipefail -c "$link"
        module=program
        ./program
        ;;
    overridable)
        "$source_dir/tests/support/document_block" "$source_dir/README.md" "<!-- overridable accessor -->" >accessor.c
        [ -s accessor.c ] || { echo "no overridable accessor found in README.md"; exit 1; }
        # shellcheck disable=SC2086  # one option a word
        quiet "$cc" $c_flags -fPIC -shared -I "$source_dir" -o libmylibc.so accessor.c "$here/consumer.c" \
            "$here/overridable_library.c" "$SYSCALL_RET_OBJECT"
        # shellcheck disable=SC2086  # one option a word
        quiet "$cc" $c_flags -o program "$here/overridable_main.c" -L. -lmylibc -Wl,-rpath,"$work"
        module=libmylibc.so
        ./program
        ;;
    *) echo "unknown kind $kind"; exit 1 ;;
esac
echo "$kind: the program runs"
# shellcheck disable=SC2086  # one option a word
quiet "$verifier" --compiler "$cxx" $choices "$module"
echo "$kind: the verifier holds the routine in $module"
