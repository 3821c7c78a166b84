#!/bin/sh
# SPDX-License-Identifier: MIT
# Writes the fuzzing targets' right inputs into this directory: the routine's
# object by GCC and clang with zlib- and zstd-compressed debugging
# information, an archive, shared objects by each compiler and linker, one
# stripped beside its debug file. The files are kept, so that the corpus is
# the same bytes whatever compilers the machine has; this records how each
# was made.
#   make_fuzz_seeds.sh SOURCE_DIR
set -eu
src=$1
cd "$(dirname "$0")"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
flags="-std=c++20 -I$src -O2 -fno-exceptions -fasynchronous-unwind-tables -fno-lto -fPIC"
g++ $flags -g -gz=zlib -c "$src/syscall/syscall_ret.cpp" -o gcc_debug_zlib.o
objcopy --compress-debug-sections=zstd gcc_debug_zlib.o gcc_debug_zstd.o
clang++ $flags -g -gz=zlib -c "$src/syscall/syscall_ret.cpp" -o clang_debug_zlib.o
g++ $flags -c "$src/syscall/syscall_ret.cpp" -o "$tmp/r.o"
clang++ $flags -c "$src/syscall/syscall_ret.cpp" -o "$tmp/rc.o"
g++ $flags -c "$src/platform/errno/errno_location.cpp" -o "$tmp/e.o"
gcc -O2 -fPIC -c "$src/tests/verify/module/caller.c" -o "$tmp/c.o"
rm -f gcc_archive.a
ar rcs gcc_archive.a "$tmp/r.o" "$tmp/e.o" "$tmp/c.o"
gcc -g -shared -Wl,--compress-debug-sections=zlib gcc_debug_zlib.o "$tmp/e.o" "$tmp/c.o" -o gcc_debug_zlib.so
clang -shared -fuse-ld=lld "$tmp/rc.o" "$tmp/e.o" "$tmp/c.o" -o clang_lld.so
cp clang_lld.so clang_stripped.so
objcopy --only-keep-debug clang_stripped.so clang_stripped.debug
strip clang_stripped.so
