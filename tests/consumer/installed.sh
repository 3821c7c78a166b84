#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs the routine into a scratch prefix and builds the consumer from it
# with a C library's own tools, no CMake of its own: a plain compile and link
# through `pkg-config --cflags --libs` (WAY pkg-config), or Meson's
# dependency('syscall_ret'), found through the pkg-config file and through
# the CMake package (WAY meson). Each time it loads the consumer's shared
# object, calls its wrapper and checks what the object exports.
# Usage: installed.sh WAY CMAKE SOURCE_DIR BUILD_DIR CONFIG C_COMPILER WORK_DIR C_FLAGS CONFIG_C_FLAGS
set -euo pipefail
way=$1 cmake=$2 source_dir=$3 build_dir=$4 config=$5 cc=$6 work=$7 c_flags="$8 $9"
here=$source_dir/tests/consumer
. "$here/common.sh"
start_work "$config" "$work"
prefix=$work/prefix
quiet "$cmake" --install "$build_dir" --config "$config" --prefix "$prefix"
export PKG_CONFIG_PATH=$prefix/lib/pkgconfig
loader=$work/load_consumer
build_loader "$loader" "$cc" $c_flags

case $way in
    pkg-config)
        # The consumer's C files compiled and linked as a Makefile would.
        quiet bash -euo pipefail -c "cd '$work' && $cc $c_flags -std=c11 -Wall -Wextra -Wpedantic -Werror -fPIC \
            -shared -o libconsumer.so '$here/consumer.c' '$here/errno_location.c' \$(pkg-config --cflags --libs syscall_ret)"
        check_module pkg-config "$loader" "$work/libconsumer.so"
        ;;
    meson)
        # A module that refers to a runtime only the loading program links
        # (loader_link_options) is linked without Meson's --no-undefined.
        lundef=()
        [ -z "$(loader_link_options "$cc" $c_flags)" ] || lundef=(-Db_lundef=false)
        for method in pkg-config cmake; do
            dir=$work/meson-$method
            # Meson's plain build type adds no flags: the build's own make the code.
            CC=$cc CFLAGS=$c_flags quiet meson setup "$dir" "$here" --buildtype=plain -Dmethod=$method \
                -Dcmake_prefix_path="$prefix" "${lundef[@]}"
            quiet meson compile -C "$dir"
            check_module "meson, $method" "$loader" "$dir/libconsumer.so"
        done
        ;;
    *)
        echo "unknown way: $way"
        exit 2
        ;;
esac
