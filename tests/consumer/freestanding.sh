#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds a freestanding library (freestanding/) that adds the routine's
# directory: -nostdinc -ffreestanding and its own include directory in its C
# and C++ flags, the compiler checks CMake runs compiling only. The routine's
# archive must pass the verifier, and the library's static program, linked
# without the host's C library, must get -1 and EBADF for a bad descriptor.
# Usage: freestanding.sh CMAKE SOURCE_DIR CONFIG C_COMPILER CXX_COMPILER COMPILER_ID VERIFIER WORK_DIR
set -euo pipefail
cmake=$1 source_dir=$2 config=$3 cc=$4 cxx=$5 compiler_id=$6 verifier=$7 work=$8
here=$source_dir/tests/consumer
. "$here/common.sh"
start_work "$config" "$work"

flags="-nostdinc -ffreestanding -I $here/freestanding/include"
# clang++ under -ffreestanding does not take main for the program's entry
# and mangles it, so CMake's own check, which links a main, fails: a library
# built so has CMake compile its checks only.
quiet "$cmake" -S "$here/freestanding" -B "$work/build" -G Ninja -DCMAKE_BUILD_TYPE="$config" \
    -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
    -DCMAKE_TRY_COMPILE_TARGET_TYPE=STATIC_LIBRARY -DSYSCALL_RET_SOURCE_DIR="$source_dir"
quiet "$cmake" --build "$work/build"
quiet "$verifier" --compiler "$compiler_id" "$work/build/syscall_ret/syscall/libsyscall_ret.a"
echo "archive: the verifier holds the routine built freestanding"
"$work/build/close_bad_descriptor" || { echo "the freestanding program exits $?"; exit 1; }
echo "program: close of a bad descriptor: -1, EBADF"
