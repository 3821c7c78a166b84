#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Compiles the README's C example as C99 and as C11, with every warning an
# error, links it with the routine's archive and a module's own errno, and
# runs it: a close of a bad descriptor must come back -1 with EBADF. Linked
# into a shared object without an accessor, it must fail as the README says:
# naming the routine's failure helper by its plain name, with either compiler.
# Usage: c_example.sh SOURCE_DIR ARCHIVE C_COMPILER WORK_DIR C_FLAGS CONFIG_C_FLAGS
set -euo pipefail
source_dir=$1 archive=$2 cc=$3 work=$4 c_flags="$5 $6"
here=$source_dir/tests/consumer
. "$here/common.sh"

rm -rf "$work"
mkdir -p "$work"
"$source_dir/tests/support/document_block" "$source_dir/README.md" "<!-- C example -->" >"$work/example.c"
[ -s "$work/example.c" ] || { echo "no C example found in README.md"; exit 1; }
for standard in c99 c11; do
    quiet "$cc" $c_flags -std=$standard -Wall -Wextra -Wpedantic -Werror -I "$source_dir" \
        -c "$work/example.c" -o "$work/example-$standard.o"
    quiet "$cc" $c_flags -I "$source_dir" -o "$work/example-$standard" "$here/c_example_main.c" \
        "$work/example-$standard.o" "$here/errno_location.c" "$archive"
    "$work/example-$standard"
    echo "$standard: ok"
done

quiet "$cc" $c_flags -fPIC -I "$source_dir" -c "$work/example.c" -o "$work/example-pic.o"
if out=$("$cc" $c_flags -shared -o "$work/no-accessor.so" "$work/example-pic.o" "$archive" 2>&1); then
    echo "a module without ___errno_location links"
    exit 1
fi
for line in "in function \`__syscall_ret_fail':" "undefined reference to \`___errno_location'"; do
    if ! grep -q -F -- "$line" <<<"$out"; then
        printf '%s\n' "$out"
        echo "the link error does not say: $line"
        exit 1
    fi
done
echo "no accessor: the link fails in __syscall_ret_fail"
