#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Checks that the routine's header, from the source tree and as installed,
# sits among a library's own macros: a file that defines the common
# unprefixed names before or after including it compiles without a warning,
# as C99 and C11 and as C++98 and C++20, and every macro the header brings
# carries the SYSCALL_RET_ prefix.
# Usage: header_fit.sh CMAKE SOURCE_DIR BUILD_DIR CONFIG C_COMPILER CXX_COMPILER WORK_DIR
set -euo pipefail
cmake=$1 source_dir=$2 build_dir=$3 config=$4 cc=$5 cxx=$6 work=$7

rm -rf "$work"
"$cmake" --install "$build_dir" --config "$config" --prefix "$work/prefix" >/dev/null

here=$source_dir/tests/consumer
failed=0
for root in "$source_dir" "$work/prefix/include/syscall_ret"; do
    for standard in c99 c11 c++98 c++20; do
        lang=c compiler=$cc std=-std=$standard
        [[ $standard = c++* ]] && lang=c++ compiler=$cxx
        for order in -DLIBRARY_MACROS_FIRST -ULIBRARY_MACROS_FIRST; do
            if ! "$compiler" -x "$lang" "$std" -Wall -Wextra -Wpedantic -Werror "$order" -I "$root" -I "$here" \
                -c "$here/library_file.c" -o "$work/library_file.o"; then
                echo "failed: $standard, $order, header from $root"
                failed=1
            fi
        done
        # The macros the header adds to an empty file's.
        added=$(comm -13 <(echo | "$compiler" -x "$lang" "$std" -dM -E - | LC_ALL=C sort) \
            <(echo '#include "syscall/syscall.h"' | "$compiler" -x "$lang" "$std" -dM -E -I "$root" - | LC_ALL=C sort) |
            awk '{ print $2 }')
        unprefixed=$(grep -v '^SYSCALL_RET_' <<<"$added" || true)
        if [ -z "$added" ] || [ -n "$unprefixed" ]; then
            echo "$standard, header from $root: defines" ${unprefixed:-no macro at all}
            failed=1
        fi
        echo "$standard, header from $root: defines" $added
    done
done
exit $failed
