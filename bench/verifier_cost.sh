#!/bin/sh
# SPDX-License-Identifier: MIT
# The verifier's cost on generated inputs, beside its floor: for each input,
# the CPU time (user + system, the median of RUNS runs) and the peak memory
# of syscall-ret-verify, of the minimal reader syscall_ret_verifier_floor
# (bench/verifier_floor.c) and of readelf -aW, and their ratios.
#
#   bench/verifier_cost.sh BUILD [SIZES]
#
# BUILD: a build directory (build/tools) whose verifier, floor and library
# are built. SIZES: the modules' code, in KiB (default "100 10240 204800":
# 100 KiB to 200 MiB); archives hold 1, 100, 1000 and 5000 members; a
# module shaped like a C library comes last (c_library.awk).
# Inputs are made in a scratch directory, removed at the end. RUNS (default
# 11) sets the runs of each; VERIFY, another verifier to measure (an earlier
# build's).
set -eu

build=$(cd "$1" && pwd)
bench=$(cd "$(dirname "$0")" && pwd)
sizes=${2:-100 10240 204800}
runs=${RUNS:-11}
verify=${VERIFY:-$build/verify/command/syscall-ret-verify}
floor=$build/bench/syscall_ret_verifier_floor
cost=$build/bench/syscall_ret_child_cost
library=$build/syscall/libsyscall_ret.a
errno_library=$build/platform/errno/libsyscall_ret_errno_location.a
for f in "$verify" "$floor" "$cost" "$library" "$errno_library"; do
    [ -e "$f" ] || { echo "verifier_cost.sh: no $f: build it first" >&2; exit 2; }
done
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
cd "$scratch"

# The median CPU milliseconds (user + system), the peak KiB and an exit
# status of RUNS runs of a command, after one run not counted: the input
# was just written, and the cores may have been idle.
measure() {
    "$cost" "$@" >/dev/null
    i=0
    : >times
    while [ "$i" -lt "$runs" ]; do
        "$cost" "$@" >>times
        i=$((i + 1))
    done
    awk '{ print $1 + $2, $3, $4 }' times >checks
    measured checks
    echo
}

# The median milliseconds, the peak KiB and an exit status of the lines
# "CPU-microseconds peak-KiB status" of FILE.
measured() {
    sort -n "$1" | awk -v n="$runs" '{ ms[NR] = $1 / 1000; if ($2 > kb) kb = $2; status = $3 }
        END { printf "%.2f %d %d", ms[int((n + 1) / 2)], kb, status }'
}

# For a check (the verifier and its arguments): what measure gives, from
# runs each paired with a check of the routine's object just before it, and
# the median of what each took beyond its pair: the fixed cost taken out
# as the machine was at the time.
paired() {
    "$cost" "$verify" routine.o >/dev/null
    "$cost" "$@" >/dev/null
    i=0
    : >times
    while [ "$i" -lt "$runs" ]; do
        printf '%s %s\n' "$("$cost" "$verify" routine.o)" "$("$cost" "$@")" >>times
        i=$((i + 1))
    done
    awk '{ print $5 + $6, $7, $8 }' times >checks
    awk '{ print $5 + $6 - $1 - $2 }' times | sort -n | awk -v n="$runs" -v check="$(measured checks)" '
        { beyond[NR] = $1 / 1000 } END { printf "%s %.2f\n", check, beyond[int((n + 1) / 2)] }'
}

printf '%-30s %10s | %-31s | %-23s | %10s | %8s %8s\n' input size "verifier: CPU, peak, verdict" \
    "floor: CPU, peak" "readelf" "v/floor" "(v-obj)/floor"
# row NAME FILE [OPTION...]: one input's line.
row() {
    name=$1
    file=$2
    shift 2
    v=$(paired "$verify" "$@" "$file")
    f=$(measure "$floor" "$file" ${debug_file:+"$debug_file"})
    r=$(measure readelf -aW "$file")
    bytes=$(wc -c <"$file")
    echo "$v $f $r $bytes" | awk -v name="$name" '{
        floor = $5 > 0 ? $5 : 0.01
        printf "%-30s %9.1fK | %7.1f ms %6.1f MiB %s | %6.1f ms %5.1f MiB | %7.1f ms | %7.1fx %7.1fx\n", name,
            $11 / 1024, $1, $2 / 1024, $3 == 0 ? "holds " : "broken", $5, $6 / 1024, $8, $1 / floor, $4 / floor }'
}

# The routine's object, as the library's archive holds it.
ar x "$library" syscall_ret.cpp.o
mv syscall_ret.cpp.o routine.o
debug_file=
row object routine.o

# Archives: the routine's object among other objects, each its own symbol.
printf 'int filler_000000(int x) { return x + 1; }\n' >filler.c
cc -O2 -c filler.c -o filler.o
for n in 1 100 1000 5000; do
    rm -rf members && mkdir members
    cp routine.o members/
    i=1
    while [ "$i" -lt "$n" ]; do
        name=$(printf 'filler_%06d' "$i")
        LC_ALL=C sed "s/filler_000000/$name/" filler.o >"members/$name.o"
        i=$((i + 1))
    done
    rm -f "archive_$n.a"
    (cd members && ls | xargs ar rcs "../archive_$n.a")
    row "archive, $n members" "archive_$n.a"
done

# split_debug MODULE: stripped_MODULE, and its debug file where its build-id
# names it under debug/ (debug_file, which the floor is given).
split_debug() {
    id=$(readelf -n "$1" | awk '/Build ID/ { print $3 }')
    mkdir -p "debug/.build-id/$(echo "$id" | cut -c1-2)"
    debug_file=debug/.build-id/$(echo "$id" | cut -c1-2)/$(echo "$id" | cut -c3-).debug
    objcopy --only-keep-debug "$1" "$debug_file"
    objcopy --strip-all "$1" "stripped_$1"
}

# Modules: the routine and its accessor linked with KiB of other code, in
# functions of 4 KiB; with -g, each function's debugging information too.
for kib in $sizes; do
    for g in "" -g; do
        functions=$((kib / 4 + 1))
        awk -v n="$functions" 'BEGIN {
            for (i = 0; i < n; ++i)
                printf "int code_%d(int x) { __asm__(\".fill 4080, 1, 0x90\"); return x + %d; }\n", i, i }' >code.c
        cc -O1 $g -c code.c -o code.o
        module=module_${kib}k${g}.so
        c++ -shared -Wl,--build-id -o "$module" code.o -Wl,--whole-archive "$library" "$errno_library" \
            -Wl,--no-whole-archive
        row "module, ${kib} KiB code${g:+, -g}" "$module"
        if [ -n "$g" ]; then
            split_debug "$module"
            row "  stripped, its debug file" "stripped_$module" --debug-dir debug
            debug_file=
        fi
    done
done

# A module shaped like a C library, linked as one links itself: no start
# files, its own version script, -z now and relro. A wrapper of each system
# call the kernel's headers number, each handing its raw result to the
# routine; 3,000 exported functions, calling one another through the PLT,
# every tenth also under an older version; string functions chosen at load
# time (IFUNC), exported and hidden; thread-local variables, dynamic and
# initial-exec; tables of pointers. With -g, stripped beside its debug file
# too, and with --callers, which walks every wrapper's result to the routine.
for g in "" -g; do
    rm -rf libc && mkdir libc
    echo '#include <asm/unistd.h>' | cc -E -dM - | awk '$2 ~ /^__NR_/ { sub(/^__NR_/, "", $2); print $2, $3 }' |
        sort -k2n | awk -v exports=3000 -v ifuncs=64 -v tls=32 -v parts=8 -f "$bench/c_library.awk"
    ls libc/*.c | xargs -P "$(nproc)" -I{} cc -O2 $g -fPIC -fno-builtin -w -c {} -o {}.o
    cc -shared -nostdlib -Wl,-soname,libc.so -Wl,--version-script=libc/libc.map -Wl,-z,now,-z,relro -Wl,--build-id \
        -o libc.so libc/*.o -Wl,--whole-archive "$library" "$errno_library" -Wl,--no-whole-archive -lgcc
    row "C library, generated${g:+, -g}" libc.so
    if [ -z "$g" ]; then
        row "  with --callers" libc.so --callers
    else
        split_debug libc.so
        row "  stripped, its debug file" stripped_libc.so --debug-dir debug
        debug_file=
    fi
done
