#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The README's CMake lines as written, each in the smallest library project
# its words describe: a shared library mylibc of the consumer's C files,
# which takes the routine in by the README's lines, loaded, its wrapper
# called and its exports checked. First this source tree added as the
# project's subdirectory syscall_ret; then the package installed by the
# README's line, run in a copy of the tree with PREFIX a directory of the
# test's, which must install the files the README names and no other, and
# found with PREFIX in CMAKE_PREFIX_PATH.
# Usage: readme_cmake.sh CMAKE SOURCE_DIR CONFIG C_COMPILER CXX_COMPILER WORK_DIR
set -euo pipefail
cmake=$1 source_dir=$2 config=$3 cc=$4 cxx=$5 work=$6
here=$source_dir/tests/consumer
. "$here/common.sh"
start_work "$config" "$work"
prefix=$work/prefix
install=$("$source_dir/tests/support/document_block" "$source_dir/README.md" "<!-- installed as a package -->")
grep -q -- '--prefix PREFIX' <<<"$install" || { echo "no install line in README.md"; exit 1; }
mkdir "$work/tree"
tar -C "$source_dir" --exclude=./build --exclude=./.git -cf - . | tar -C "$work/tree" -xf -
(cd "$work/tree" && CC=$cc CXX=$cxx quiet bash -euo pipefail -c "${install//PREFIX/$prefix}")
expected="include/syscall_ret/base/declarations.h
include/syscall_ret/syscall/syscall.h
lib/cmake/syscall_ret/syscall_retConfig.cmake
lib/cmake/syscall_ret/syscall_retConfigVersion.cmake
lib/cmake/syscall_ret/syscall_retTargets-release.cmake
lib/cmake/syscall_ret/syscall_retTargets.cmake
lib/libsyscall_ret.a
lib/pkgconfig/syscall_ret.pc"
expect_installed "$prefix" "$expected" \
    "the README's install line installed other files than the headers, the archive, the CMake package and the .pc file"
echo "installed as a package: the README's files alone"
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
