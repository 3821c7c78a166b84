#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The README's CMake lines as written, each in the smallest library project
# its words describe: a shared library mylibc of the consumer's C files,
# which takes the routine in by the README's lines, loaded, its wrapper
# called and its exports checked. First this source tree added as the
# project's subdirectory syscall_ret, then the package installed from the
# build under test, found with PREFIX in CMAKE_PREFIX_PATH.
# Usage: readme_cmake.sh CMAKE SOURCE_DIR BUILD_DIR CONFIG C_COMPILER CXX_COMPILER WORK_DIR
set -euo pipefail
cmake=$1 source_dir=$2 build_dir=$3 config=$4 cc=$5 cxx=$6 work=$7
here=$source_dir/tests/consumer
. "$here/common.sh"
start_work "$config" "$work"
prefix=$work/prefix
quiet "$cmake" --install "$build_dir" --config "$config" --prefix "$prefix"
loader=$work/load_consumer
build_loader "$loader" "$cc"

for marker in "<!-- the directory added -->" "<!-- installed package found -->"; do
    lines=$("$source_dir/tests/support/document_block" "$source_dir/README.md" "$marker")
    grep -q syscall::syscall_ret <<<"$lines" || { echo "no CMake lines in README.md after $marker"; exit 1; }
    form=${marker#<!-- } form=${form% -->}
    project=$work/${form// /-}
    mkdir -p "$project"
    cp "$here/consumer.c" "$here/errno_location.c" "$project/"
    ln -s "$source_dir" "$project/syscall_ret"
    {
        echo "cmake_minimum_required(VERSION 3.25)"
        echo "project(mylibc LANGUAGES C)"
        echo "add_library(mylibc SHARED consumer.c errno_location.c)"
        printf '%s\n' "$lines"
    } >"$project/CMakeLists.txt"
    quiet "$cmake" -S "$project" -B "$project/build" -G Ninja -DCMAKE_BUILD_TYPE="$config" \
        -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_PREFIX_PATH="$prefix"
    quiet "$cmake" --build "$project/build"
    check_module "$form" "$loader" "$project/build/libmylibc.so"
done
