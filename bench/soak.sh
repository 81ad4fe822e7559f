#!/bin/sh
# Soak test of parallel installs: ROUNDS rounds of PROCS parallel runs of
# install on overlapping names (plain, with backups, -D and -d) in one
# scratch directory; prints each failure found and the count at the end.
#
# usage: soak.sh INSTALL [ROUNDS [PROCS]]
# The built programs are called by path; no shell test builtin is used.
set -u
install=$1
rounds=${2:-200}
procs=${3:-16}
work=$(mktemp -d "${TMPDIR:-/tmp}/soak.XXXXXX") || exit 2
trap 'rm -rf "$work"' EXIT
head -c 262144 /dev/urandom > "$work/src"
mkdir "$work/dir"
failures=0
round=0
while :; do
    case $round in "$rounds") break ;; esac
    p=0
    while :; do
        case $p in "$procs") break ;; esac
        case $((p % 4)) in
        0) set -- "$work/src" "$work/dir/f$((p % 5))" ;;
        1) set -- -b "$work/src" "$work/dir/f$((p % 5))" ;;
        2) set -- -D -m 640 "$work/src" "$work/dir/t$((p % 3))/u/f" ;;
        3) set -- -d "$work/dir/t$((p % 3))/u" "$work/dir/d/e$((p % 2))" ;;
        esac
        "$install" "$@" 2> "$work/err$p" &
        echo $! > "$work/pid$p"
        p=$((p + 1))
    done
    p=0
    while :; do
        case $p in "$procs") break ;; esac
        wait "$(cat "$work/pid$p")"
        status=$?
        case "$status:$(cat "$work/err$p")" in
        0:) ;;
        *)
            failures=$((failures + 1))
            echo "round $round run $p: status $status: $(cat "$work/err$p")"
            ;;
        esac
        p=$((p + 1))
    done
    for f in "$work"/dir/f* "$work"/dir/t*/u/f; do
        case $f in *~) continue ;; esac
        if ! cmp -s "$work/src" "$f"; then
            failures=$((failures + 1))
            echo "round $round: $f differs from the source"
        fi
    done
    leftovers=$(find "$work/dir" -name '.install.*' | wc -l)
    case $leftovers in
    0) ;;
    *)
        failures=$((failures + 1))
        echo "round $round: $leftovers temporary files left"
        ;;
    esac
    round=$((round + 1))
done
echo "$rounds rounds of $procs runs: $failures failures"
case $failures in 0) exit 0 ;; *) exit 1 ;; esac
