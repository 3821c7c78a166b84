#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Assembles the README's assembly stubs, archives them with the routine's
# object as a library's archive holds them, checks that archive with the
# verifier (and, under -fcf-protection, that the stubs carry the IBT and
# SHSTK marks), links it into a program with a module's own errno and runs it:
# close fails with EBADF and succeeds with errno untouched, and vfork's child
# exits while the parent's return still finds its way; and checks the routine
# in that program, as linked.
# Usage: asm_stub.sh SOURCE_DIR ARCHIVE VERIFIER COMPILER_ID C_COMPILER WORK_DIR C_FLAGS CONFIG_C_FLAGS
#                    VERIFIER_CHOICES
# (the last, the options the command takes for what the build's flags chose)
set -euo pipefail
source_dir=$1 archive=$2 verifier=$3 compiler_id=$4 cc=$5 work=$6 c_flags="$7 $8" choices=$9
here=$source_dir/tests/consumer
. "$here/common.sh"

rm -rf "$work"
mkdir -p "$work/routine"
"$source_dir/tests/support/document_block" "$source_dir/README.md" "<!-- assembly stubs -->" >"$work/stubs.S"
[ -s "$work/stubs.S" ] || { echo "no assembly stubs found in README.md"; exit 1; }
quiet "$cc" $c_flags -c "$work/stubs.S" -o "$work/stubs.o"
# With -fcf-protection (all of it, the default), <cet.h> gives the stubs the
# marks the module keeps only when every object has them.
case " $c_flags " in
    *" -fcf-protection "* | *" -fcf-protection=full "*)
        marks=$(readelf -n "$work/stubs.o" | sed -n 's/.*x86 feature: //p')
        [ "$marks" = "IBT, SHSTK" ] || { echo "the stubs' marks: ${marks:-none}"; exit 1; }
        echo "stubs: IBT and SHSTK marks"
        ;;
esac
(cd "$work/routine" && ar x "$archive")
quiet ar rcs "$work/libmylibc.a" "$work/stubs.o" "$work/routine/"*.o
# shellcheck disable=SC2086  # one option a word
quiet "$verifier" --compiler "$compiler_id" $choices "$work/libmylibc.a"
echo "archive: the verifier holds the routine beside the stubs"

quiet "$cc" $c_flags -I "$source_dir" -o "$work/stubs" "$here/asm_stub_main.c" "$here/errno_location.c" \
    "$work/libmylibc.a"
"$work/stubs"
echo "program: close and vfork through the stubs: ok"
# shellcheck disable=SC2086  # one option a word
quiet "$verifier" --compiler "$compiler_id" $choices "$work/stubs"
echo "program: the verifier holds the routine as linked beside the stubs"
