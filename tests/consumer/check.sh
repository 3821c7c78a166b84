#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs the routine into a scratch prefix and checks what was installed,
# then builds the consumer every way a library build takes the routine in:
# from the source tree, from the installed package, from the source tree with
# link-time optimization (the routine's object still machine code), and
# without CMake by the README's own commands.
# Each time it loads the consumer's shared object, calls its wrapper and
# checks what the object exports, and runs the verifier on it. From the
# source tree (with link-time optimization too) and from the package it also
# runs the tests syscall_ret_verify() adds on the archive and the shared
# object, which must fail on a wrong routine, and, with link-time
# optimization, the verifier must refuse the archive once a slim member
# defines the routine. Last, a library whose flags ship no unwind tables: the routine's
# target follows them, and the tests syscall_ret_verify() adds tell the
# verifier so.
# Usage: check.sh CMAKE SOURCE_DIR BUILD_DIR CONFIG C_COMPILER CXX_COMPILER WORK_DIR
#                 C_FLAGS CXX_FLAGS CONFIG_C_FLAGS CONFIG_CXX_FLAGS AR RANLIB
#                 VERIFIER VERIFIER_BUILD VERIFIER_CHOICES
# (the build's flags, the flags its configuration adds to them, the archiver
# and ranlib that read its compiler's link-time optimization objects, the
# build's verifier command, and the build it took the verifier from, empty
# when it built its own: the consumers take the verifier from that build, or
# from the build under test, but for the link-time optimized one, which builds
# its own when the build under test did; the package, which holds no verifier
# when it was taken, is checked with the command directly; and the options
# the command takes for what the build's flags chose)
set -euo pipefail
cmake=$1 source_dir=$2 build_dir=$3 config=$4 cc=$5 cxx=$6 work=$7
c_flags=$8 cxx_flags=$9 config_c_flags=${10} config_cxx_flags=${11} ar=${12} ranlib=${13}
verifier=${14} verifier_build=${15} choices=${16}

. "$source_dir/tests/consumer/common.sh"
check_config "$config"

rm -rf "$work"
prefix=$work/prefix
quiet "$cmake" --install "$build_dir" --config "$config" --prefix "$prefix"
expected="bin/syscall-ret-verify
include/syscall_ret/base/declarations.h
include/syscall_ret/syscall/syscall.h
lib/cmake/syscall_ret/SyscallRetVerify.cmake
lib/cmake/syscall_ret/library_choices.cmake
lib/cmake/syscall_ret/syscall_retConfig.cmake
lib/cmake/syscall_ret/syscall_retConfigVersion.cmake
lib/cmake/syscall_ret/syscall_retTargets-${config,,}.cmake
lib/cmake/syscall_ret/syscall_retTargets.cmake
lib/cmake/syscall_ret/syscall_retVerifyTargets-${config,,}.cmake
lib/cmake/syscall_ret/syscall_retVerifyTargets.cmake
lib/libsyscall_ret.a
lib/pkgconfig/syscall_ret.pc"
[ -z "$verifier_build" ] || expected=$(grep -v -e syscall-ret-verify -e Verify -e library_choices <<<"$expected")
expect_installed "$prefix" "$expected" "installed files differ from the expected ones"
echo "install: ok"

# The README's commands for a build without CMake: the lines of the sh block
# that follows the marker line.
readme_commands() { "$source_dir/tests/support/document_block" "$source_dir/README.md" "<!-- build without CMake -->"; }

# The routine in an -flto build: its object is machine code alone (ELF, with
# neither GCC's LTO sections nor clang's bitcode), which the verifier proves,
# and the module links it as a function of its own, not the compiler's
# intermediate code of it.
machine_code_only() {
    local archive=$1 module=$2 sections routine out
    if ! sections=$(readelf -W -S "$archive" 2>&1) || grep -q -E '\.gnu\.lto_|\.llvmbc|\.llvm\.lto' <<<"$sections"; then
        printf '%s\n' "$sections"
        echo "lto: the routine's object holds intermediate code"
        exit 1
    fi
    # The compiler named, as a build names it: -fno-ident leaves no .comment.
    # shellcheck disable=SC2086  # one option a word
    out=$("$verifier" --compiler "$cxx" $choices "$archive" 2>&1) || { printf '%s\n' "$out"; echo "lto: failed: the verifier"; exit 1; }
    routine=$(readelf -W -s "$module" | awk '$8 == "__syscall_ret" { print $4, $5 }')
    if [ "$routine" != "FUNC LOCAL" ]; then
        echo "lto: the module's __syscall_ret: ${routine:-none}"
        exit 1
    fi
    echo "lto: the routine's object is machine code, proved, and linked as it is"
}

loader=$work/subdirectory/load_consumer
for mode in subdirectory package lto commands; do
    dir=$work/$mode
    mode_c_flags=$c_flags mode_cxx_flags=$cxx_flags
    case $mode in
        subdirectory)
            # The verifier of the build under test (or the one it took).
            take=(-DSYSCALL_RET_SOURCE_DIR="$source_dir" -DSYSCALL_RET_VERIFIER_BUILD="${verifier_build:-$build_dir}")
            ;;
        package) take=(-DCMAKE_PREFIX_PATH="$prefix") ;;
        lto)
            # An LTO archive is indexed by the compiler's own archiver: an
            # older LLVM's llvm-ar cannot read a newer clang's bitcode.
            if "$cxx" --version | grep -q clang; then
                llvm=$("$cxx" -dumpversion | cut -d. -f1)
                if ! "$ar" --version | grep -q "LLVM version $llvm\."; then
                    echo "lto: $ar is not LLVM $llvm's llvm-ar, which $cxx's bitcode needs (package llvm-$llvm)"
                    exit 1
                fi
            fi
            # A build that makes its own verifier has this one make its own
            # too, under -flto: the directory added with SYSCALL_RET_VERIFY on.
            take=(-DSYSCALL_RET_SOURCE_DIR="$source_dir" -DCMAKE_AR="$ar" -DCMAKE_RANLIB="$ranlib")
            if [ -n "$verifier_build" ]; then
                take+=(-DSYSCALL_RET_VERIFIER_BUILD="$verifier_build")
            else
                take+=(-DSYSCALL_RET_VERIFY=ON)
            fi
            mode_c_flags="$c_flags -flto" mode_cxx_flags="$cxx_flags -flto"
            ;;
    esac
    if [ "$mode" = commands ]; then
        commands=$(readme_commands)
        [ -n "$commands" ] || { echo "no build commands found in README.md"; exit 1; }
        mkdir -p "$dir"
        (
            cd "$dir"
            export CXX=$cxx CXXFLAGS="$cxx_flags $config_cxx_flags" SYSCALL_RET=$source_dir
            export SYSCALL_RET_OBJECT=$dir/objects/syscall_ret.o
            mkdir objects
            out=$(bash -euo pipefail -c "$commands" 2>&1) || { printf '%s\n' "$out"; echo "commands: failed"; exit 1; }
            # The lines show the compile command they ran, expanded.
            grep -q -F -e "+ $cxx " <<<"$out" && grep -q -F -e "-c $source_dir/syscall/syscall_ret.cpp -o $SYSCALL_RET_OBJECT" <<<"$out" ||
                { printf '%s\n' "$out"; echo "commands: the README's lines do not show the command they ran"; exit 1; }
            for c in consumer errno_location; do
                quiet "$cc" $c_flags $config_c_flags -fPIC -I "$source_dir" -c "$source_dir/tests/consumer/$c.c" -o $c.o
            done
            [ ! -e syscall_ret.o ] || { echo "commands: the README's lines wrote syscall_ret.o where they ran"; exit 1; }
            quiet "$cc" $c_flags $config_c_flags -shared -o libconsumer.so consumer.o errno_location.o "$SYSCALL_RET_OBJECT"
            # docs/verifier.md's Make rules, with the README's Make rule's
            # object and options, on an archive and a module of these objects.
            {
                echo "SYSCALL_RET = $source_dir"
                echo 'include $(SYSCALL_RET)/make/syscall_ret.mk'
                "$source_dir/tests/support/document_block" "$source_dir/docs/verifier.md" "<!-- verifier from Make -->"
                printf 'libmylibc.so: consumer.o errno_location.o $(SYSCALL_RET_OBJECT)\n\t$(CC) $(CFLAGS) -shared -o $@ $^\n'
            } >Makefile
            grep -q '^check:' Makefile || { echo "no Make rules in docs/verifier.md"; exit 1; }
            PATH=$(dirname "$verifier"):$PATH quiet make CC="$cc" CXX="$cxx" CFLAGS="$c_flags $config_c_flags" \
                CXXFLAGS="$CXXFLAGS" check
            echo "commands: docs/verifier.md's make check: ok"
        )
    else
        quiet "$cmake" -S "$source_dir/tests/consumer" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE="$config" \
            -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" \
            -DCMAKE_C_FLAGS="$mode_c_flags" -DCMAKE_CXX_FLAGS="$mode_cxx_flags" \
            -DCMAKE_EXE_LINKER_FLAGS="$(loader_link_options "$cc" $mode_c_flags)" "${take[@]}"
        quiet "$cmake" --build "$dir"
    fi
    check_module "$mode" "$loader" "$dir/libconsumer.so"
    [ "$mode" != lto ] || machine_code_only "$dir/syscall_ret/syscall/libsyscall_ret.a" "$dir/libconsumer.so"

    # The routine as the module ships it, proved where it was linked, and the
    # archive it came from: by the tests syscall_ret_verify() added, where the
    # consumer has them, and by the command itself elsewhere (the commands
    # build, and the package when it holds no verifier).
    if [ "$mode" = commands ] || { [ "$mode" = package ] && [ -n "$verifier_build" ]; }; then
        # shellcheck disable=SC2086  # one option a word
        out=$("$verifier" --compiler "$cxx" $choices "$dir/libconsumer.so" 2>&1) ||
            { printf '%s\n' "$out"; echo "$mode: the verifier on libconsumer.so: failed"; exit 1; }
        echo "$mode: libconsumer.so: the routine proved as linked"
        if [ "$mode" = package ]; then
            # shellcheck disable=SC2086  # one option a word
            quiet "$verifier" --compiler "$cxx" $choices "$prefix/lib/libsyscall_ret.a"
            echo "$mode: the verifier on the installed archive: ok"
        fi
        continue
    fi
    # Then, from the source tree, on a wrong routine in its place.
    out=$(ctest --test-dir "$dir" -C "$config" --no-tests=error 2>&1) || { printf '%s\n' "$out"; exit 1; }
    for target in consumer "$([ "$mode" = package ] && echo syscall::syscall_ret || echo mylibc)"; do
        grep -q -F "syscall_ret_verify.$target ." <<<"$out" || { printf '%s\n' "$out"; echo "$mode: no syscall_ret_verify.$target"; exit 1; }
    done
    echo "$mode: syscall_ret_verify on the archive and libconsumer.so: ok"
    if [ "$mode" = lto ]; then
        # The library's archive of intermediate code passes; a slim member
        # that defines the routine, as a routine compiled with -flto is, fails.
        slim=$dir/slim
        mkdir -p "$slim"
        echo 'long __syscall_ret(unsigned long raw) { return (long)raw; }' >"$slim/routine.c"
        case "$("$cc" --version)" in *clang*) slim_only="" ;; *) slim_only=-fno-fat-lto-objects ;; esac
        # shellcheck disable=SC2086  # one option a word
        quiet "$cc" $c_flags -flto $slim_only -c "$slim/routine.c" -o "$slim/routine_lto.o"
        cp "$dir/libmylibc.a" "$slim/libmylibc.a"
        quiet "$ar" rc "$slim/libmylibc.a" "$slim/routine_lto.o"
        # shellcheck disable=SC2086  # one option a word
        if out=$("$verifier" --compiler "$cxx" $choices "$slim/libmylibc.a" 2>&1) ||
            ! grep -q "^broken: intermediate code: .*(routine_lto.o) holds" <<<"$out"; then
            printf '%s\n' "$out"
            echo "lto: the verifier does not refuse a slim member that defines __syscall_ret"
            exit 1
        fi
        echo "lto: a slim member that defines __syscall_ret: refused, named"
    fi
    [ "$mode" = subdirectory ] || continue
    quiet "$cmake" "$dir" -DCONSUMER_WRONG_ROUTINE=ON
    quiet "$cmake" --build "$dir"
    if out=$(ctest --test-dir "$dir" -C "$config" --output-on-failure 2>&1); then
        printf '%s\n' "$out"
        echo "$mode: syscall_ret_verify passes on a wrong routine"
        exit 1
    fi
    # Both tests: on the archive, and on the shared object.
    for target in mylibc consumer; do
        if ! grep -q "syscall_ret_verify.$target (Failed)" <<<"$out" ||
            [ "$(grep -c "broken: translation proof/failure inputs: the accessor is called for a successful raw result" <<<"$out")" -lt 2 ]; then
            printf '%s\n' "$out"
            echo "$mode: syscall_ret_verify on $target does not name the broken rule of a wrong routine"
            exit 1
        fi
    done
    quiet "$cmake" "$dir" -DCONSUMER_WRONG_ROUTINE=OFF
    echo "$mode: syscall_ret_verify on a wrong routine: fails, naming the rule"
done

# A library that ships no unwind tables: the routine's object carries none,
# and syscall_ret_verify() passes --no-unwind-tables, under which the archive
# and the shared object pass. The verifier is taken from the build that made
# it, not built again.
dir=$work/no-unwind-tables
# As libraries ask for it: -fno-asynchronous-unwind-tables alone, under which
# C code has none.
no_unwind="-fno-asynchronous-unwind-tables"
# The build's flags without their own choice of unwind tables (Fedora's ask
# for them, and for exceptions, which keep them), then the library's.
without_unwind() { sed -E 's/(^| )-f((asynchronous-)?unwind-tables|exceptions)( -f((asynchronous-)?unwind-tables|exceptions))*( |$)/ /g' <<<"$1"; }
quiet "$cmake" -S "$source_dir/tests/consumer" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE="$config" \
    -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" \
    -DCMAKE_C_FLAGS="$(without_unwind "$c_flags") $no_unwind" \
    -DCMAKE_CXX_FLAGS="$(without_unwind "$cxx_flags") $no_unwind" \
    -DCMAKE_EXE_LINKER_FLAGS="$(loader_link_options "$cc" $c_flags)" \
    -DSYSCALL_RET_SOURCE_DIR="$source_dir" -DSYSCALL_RET_VERIFIER_BUILD="${verifier_build:-$build_dir}"
quiet "$cmake" --build "$dir" --target mylibc consumer
if readelf -W -S "$dir/libmylibc.a" | grep -q -E '\.eh_frame|X86_64_UNWIND'; then
    echo "no unwind tables: the library's archive carries unwind tables"
    exit 1
fi
tests=$(ctest --test-dir "$dir" -C "$config" -N -V)
for target in mylibc consumer; do
    if ! grep "Test command: .*syscall-ret-verify.*--no-unwind-tables" <<<"$tests" | grep -q "/lib$target\."; then
        printf '%s\n' "$tests"
        echo "no unwind tables: syscall_ret_verify.$target does not pass --no-unwind-tables"
        exit 1
    fi
done
quiet ctest --test-dir "$dir" -C "$config" --no-tests=error
echo "no unwind tables: syscall_ret_verify on the archive and the shared object: ok"
