# SPDX-License-Identifier: MIT
# What the consumer checks share; sourced by them after `set -euo pipefail`.

# A run that names the configuration it tests must be testing this one ($1).
check_config() {
    if [ -n "${SYSCALL_RET_TEST_CONFIG:-}" ] && [ "$SYSCALL_RET_TEST_CONFIG" != "$1" ]; then
        echo "this test was set up for configuration \"$1\", but this run tests \"$SYSCALL_RET_TEST_CONFIG\""
        exit 1
    fi
}

# Starts a check of configuration $1 in an empty work directory $2.
start_work() {
    check_config "$1"
    rm -rf "$2"
    mkdir -p "$2"
}

# Fails, saying $3 and showing the difference, unless the files installed
# under $1 are those of the sorted list $2.
expect_installed() {
    local installed
    installed=$(cd "$1" && find . ! -type d | sed 's|^\./||' | LC_ALL=C sort)
    if [ "$installed" != "$2" ]; then
        echo "$3:"
        diff <(printf '%s\n' "$2") <(printf '%s\n' "$installed") || true
        exit 1
    fi
}

# The link options of a program that loads modules built with the C
# compiler ($1) and flags (the rest): clang's coverage-guided fuzzing
# instrumentation (-fsanitize=fuzzer-no-link) leaves every module referring
# to libFuzzer's runtime, which only a program links, and exports to them.
loader_link_options() {
    local cc=$1
    shift
    case " $* " in
        *" -fsanitize=fuzzer-no-link "*)
            echo "-Wl,--export-dynamic -Wl,--whole-archive $("$cc" -print-runtime-dir)/libclang_rt.fuzzer_no_main-x86_64.a" \
                "-Wl,--no-whole-archive -lstdc++ -lm -lpthread"
            ;;
    esac
}

# Builds the loader ($1) from $here/load_consumer.c with the C compiler ($2)
# and flags (the rest).
build_loader() {
    local loader=$1 cc=$2
    shift 2
    # shellcheck disable=SC2046  # one option a word
    quiet "$cc" "$@" -o "$loader" "$here/load_consumer.c" -ldl $(loader_link_options "$cc" "$@")
}

# Runs a command, showing its output only when it fails.
quiet() {
    local out
    out=$("$@" 2>&1) || { printf '%s\n' "$out"; echo "failed: $*"; return 1; }
}

# Loads the consumer's shared object ($3) with the loader ($2), calls its
# wrapper, and checks that it exports the wrapper alone; $1 names the way it
# was built.
check_module() {
    local how=$1 loader=$2 module=$3 exports
    "$loader" "$module"
    # Not the routine's: clang's kcfi (-fsanitize=kcfi) gives the consumer's
    # own functions type-hash symbols of default visibility (the routine's is
    # hidden), and the library in C an absolute type id of its wrapper; and
    # the runtimes and tables the flags put into the module export themselves:
    # libgcc's split-stack runtime (-fsplit-stack), libgcov (GCC's
    # -fprofile-generate, --coverage), clang's profile runtime and its
    # --coverage writer, and the bounds of the coverage tables of clang's
    # fuzzing instrumentation.
    exports=$(readelf -W --dyn-syms "$module" |
        awk '$7 != "UND" && ($5 == "GLOBAL" || $5 == "WEAK") { print $8 }' |
        grep -v -x -e __cfi_consumer_close -e __cfi____errno_location -e __kcfi_typeid_consumer_close \
            -e '__morestack_.*' -e '__splitstack_.*' -e '__gcov_.*' -e mangle_path \
            -e '__llvm_profile_.*' -e '__start___llvm_prf_.*' -e '__stop___llvm_prf_.*' -e lprofDirMode \
            -e reset_fn_list -e writeout_fn_list -e '__start___sancov_.*' -e '__stop___sancov_.*' |
        LC_ALL=C sort -u || true)
    if [ "$exports" != consumer_close ]; then
        echo "$how: the shared object exports:" $exports
        exit 1
    fi
    echo "$how: ok"
}
