#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Checks that every shell, CMake, Make and Meson block of the documents is
# marked, on the line just above it, either by a marker a test reads (a
# marker named in a file of tests/ and on no other line of its document) or
# by "<!-- not run: WHY -->", WHY saying why no test can run it. Prints each
# block that is neither, and exits 1 if any.
# With --verdicts, the documents are fixtures: what it prints must be their
# own lines "expected: ..." instead, in order.
# Usage: documents_marked.sh [--verdicts] SOURCE_DIR FILE...
set -euo pipefail
verdicts=false
[ "$1" != --verdicts ] || { verdicts=true; shift; }
source_dir=$1
shift
found=$(
    "$source_dir/tests/support/document_block" --blocks "$@" | while read -r file_line language marker; do
        # Named from the source tree.
        where=${file_line#"$source_dir"/}
        case $marker in
            "")
                echo "$where: a $language block with no marker above it"
                ;;
            "<!-- not run: "*" -->")
                why=${marker#"<!-- not run: "}
                [ -n "${why% -->}" ] || echo "$where: a $language block not run, without saying why"
                ;;
            "<!-- not run:"*)
                echo "$where: a $language block not run, without saying why"
                ;;
            *)
                if [ "$(grep -c -x -F -- "$marker" "${file_line%:*}")" -ne 1 ]; then
                    echo "$where: the marker $marker is on more than one line of its document"
                elif ! grep -r -q -F --exclude='*.md' -- "$marker" "$source_dir/tests"; then
                    echo "$where: no test reads the $language block marked $marker"
                fi
                ;;
        esac
    done
)
if $verdicts; then
    expected=$(sed -n 's/^expected: //p' "$@")
    if [ "$found" != "$expected" ]; then
        echo "found:"
        printf '%s\n' "$found"
        echo "expected:"
        printf '%s\n' "$expected"
        exit 1
    fi
    echo "the fixtures' verdicts, as expected"
    exit 0
fi
[ -z "$found" ] || { printf '%s\n' "$found"; exit 1; }
echo "$("$source_dir/tests/support/document_block" --blocks "$@" | wc -l) blocks, each marked"
