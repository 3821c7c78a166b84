#!/usr/bin/env bash
# Installs the routine into a scratch prefix and checks what was installed,
# then builds the consumer both ways a library build takes the routine in,
# loads its shared object and checks what that exports.
# Usage: check.sh CMAKE SOURCE_DIR BUILD_DIR CONFIG C_COMPILER CXX_COMPILER WORK_DIR
set -euo pipefail
cmake=$1 source_dir=$2 build_dir=$3 config=$4 cc=$5 cxx=$6 work=$7

# Runs a command, showing its output only when it fails.
quiet() {
    local out
    out=$("$@" 2>&1) || { printf '%s\n' "$out"; echo "failed: $*"; return 1; }
}

# A run that names the configuration it tests must be testing this one.
if [ -n "${SYSCALL_RET_TEST_CONFIG:-}" ] && [ "$SYSCALL_RET_TEST_CONFIG" != "$config" ]; then
    echo "this test was set up for configuration \"$config\", but this run tests \"$SYSCALL_RET_TEST_CONFIG\""
    exit 1
fi

rm -rf "$work"
prefix=$work/prefix
quiet "$cmake" --install "$build_dir" --config "$config" --prefix "$prefix"
expected="include/syscall_ret/base/compiler.h
include/syscall_ret/syscall/syscall.h
lib/cmake/syscall_ret/syscall_retConfig.cmake
lib/cmake/syscall_ret/syscall_retConfigVersion.cmake
lib/cmake/syscall_ret/syscall_retTargets-${config,,}.cmake
lib/cmake/syscall_ret/syscall_retTargets.cmake
lib/libsyscall_ret.a"
installed=$(cd "$prefix" && find . ! -type d | sed 's|^\./||' | LC_ALL=C sort)
if [ "$installed" != "$expected" ]; then
    echo "installed files differ from the expected ones:"
    diff <(printf '%s\n' "$expected") <(printf '%s\n' "$installed") || true
    exit 1
fi
echo "install: ok"

for mode in subdirectory package; do
    case $mode in
        subdirectory) take=(-DSYSCALL_RET_SOURCE_DIR="$source_dir") ;;
        package) take=(-DCMAKE_PREFIX_PATH="$prefix") ;;
    esac
    dir=$work/$mode
    quiet "$cmake" -S "$source_dir/tests/consumer" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE="$config" \
        -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" "${take[@]}"
    quiet "$cmake" --build "$dir"
    "$dir/load_consumer" "$dir/libconsumer.so"
    exports=$(readelf -W --dyn-syms "$dir/libconsumer.so" |
        awk '$7 != "UND" && ($5 == "GLOBAL" || $5 == "WEAK") { print $8 }' | LC_ALL=C sort -u)
    if [ "$exports" != consumer_close ]; then
        echo "$mode: the shared object exports:" $exports
        exit 1
    fi
    echo "$mode: ok"
done
