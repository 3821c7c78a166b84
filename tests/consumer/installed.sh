#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs the routine into a scratch prefix and builds the consumer from it
# with a C library's own tools, no CMake of its own, by the README's lines: a
# Makefile through pkg-config (WAY pkg-config), or Meson's
# dependency('syscall_ret'), found through the pkg-config file and through
# the CMake package (WAY meson), whose build then runs docs/verifier.md's
# Meson test on the module. Each time it loads the consumer's shared object,
# calls its wrapper and checks what the object exports.
# Usage: installed.sh WAY CMAKE SOURCE_DIR BUILD_DIR CONFIG C_COMPILER WORK_DIR C_FLAGS CONFIG_C_FLAGS VERIFIER
set -euo pipefail
way=$1 cmake=$2 source_dir=$3 build_dir=$4 config=$5 cc=$6 work=$7 c_flags="$8 $9" verifier=${10}
here=$source_dir/tests/consumer
block() { "$source_dir/tests/support/document_block" "$source_dir/$1" "$2"; }
. "$here/common.sh"
start_work "$config" "$work"
prefix=$work/prefix
quiet "$cmake" --install "$build_dir" --config "$config" --prefix "$prefix"
export PKG_CONFIG_PATH=$prefix/lib/pkgconfig
loader=$work/load_consumer
build_loader "$loader" "$cc" $c_flags

case $way in
    pkg-config)
        # The consumer's C files compiled and linked by a Makefile of the
        # README's two lines.
        {
            # Linked with the build's flags alone: a compile-only flag such as
            # -fno-ident is unused in a link, which -Werror would refuse.
            echo "CFLAGS = $c_flags -std=c11 -Wall -Wextra -Wpedantic -Werror -fPIC"
            echo "LDFLAGS = $c_flags"
            block README.md "<!-- pkg-config in a Makefile -->"
            printf 'libconsumer.so: consumer.o errno_location.o\n\t$(CC) $(LDFLAGS) -shared -o $@ $^ $(LDLIBS)\n'
        } >"$work/Makefile"
        grep -q -F 'pkg-config --libs syscall_ret' "$work/Makefile" || { echo "no Makefile lines in README.md"; exit 1; }
        quiet make -C "$work" CC="$cc" VPATH="$here" libconsumer.so
        check_module pkg-config "$loader" "$work/libconsumer.so"
        ;;
    meson)
        # A module that refers to a runtime only the loading program links
        # (loader_link_options) is linked without Meson's --no-undefined.
        lundef=()
        [ -z "$(loader_link_options "$cc" $c_flags)" ] || lundef=(-Db_lundef=false)
        # The README's lines find the package through pkg-config, then
        # through CMake; the first alone, then all of them as written.
        lines=$(block README.md "<!-- Meson dependency -->")
        verify=$(block docs/verifier.md "<!-- verifier from Meson -->")
        [ -n "$lines" ] && [ -n "$verify" ] || { echo "no Meson lines in README.md or docs/verifier.md"; exit 1; }
        for method in pkg-config cmake; do
            dir=$work/meson-$method
            mkdir -p "$dir/source"
            cp "$here/consumer.c" "$here/errno_location.c" "$dir/source/"
            {
                echo "project('syscall_ret_consumer', 'c', default_options: ['c_std=c11', 'warning_level=3', 'werror=true'])"
                if [ $method = cmake ]; then printf '%s\n' "$lines"; else sed '/^#/,$d' <<<"$lines"; fi
                echo "mylibc = shared_library('consumer', 'consumer.c', 'errno_location.c', dependencies: syscall_ret)"
                printf '%s\n' "$verify"
            } >"$dir/source/meson.build"
            # Meson's plain build type adds no flags: the build's own make the code.
            CC=$cc CFLAGS=$c_flags PATH=$(dirname "$verifier"):$PATH quiet meson setup "$dir/build" "$dir/source" \
                --buildtype=plain -Dcmake_prefix_path="$prefix" "${lundef[@]}"
            quiet meson compile -C "$dir/build"
            check_module "meson, $method" "$loader" "$dir/build/libconsumer.so"
            out=$(meson test -C "$dir/build" 2>&1) || { printf '%s\n' "$out"; echo "meson, $method: meson test failed"; exit 1; }
            grep -q 'syscall_ret_verify *OK' <<<"$out" || { printf '%s\n' "$out"; echo "meson, $method: no syscall_ret_verify test ran"; exit 1; }
            echo "meson, $method: syscall_ret_verify on libconsumer.so: ok"
        done
        ;;
    *)
        echo "unknown way: $way"
        exit 2
        ;;
esac
