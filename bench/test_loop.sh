#!/usr/bin/env bash
# Whole-process time of 2,000 runs of test in a shell loop, for three
# expressions under LANG=C.UTF-8, against the same loop running an empty C
# main built with the same flags. The two loops alternate over several
# rounds; the medians and their ratio are printed.
#
# usage: bench/test_loop.sh [PROGRAM [FLOOR [ROUNDS]]]
#   (defaults build/release/bin/test, build/release/bench/empty_main, 7)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
program=${1:-$root/build/release/bin/test}
floor=${2:-$root/build/release/bench/empty_main}
rounds=${3:-7}
runs=2000

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
: >"$work/file"

unset LC_ALL LC_CTYPE LC_MESSAGES LANGUAGE
export LANG=C.UTF-8

# Seconds (wall clock) of RUNS runs of the command given.
time_loop() {
    local TIMEFORMAT=%R i
    { time for ((i = 0; i < runs; i++)); do "$@"; done; } 2>&1 >/dev/null
}

median() {
    sort -n | awk '{ v[NR] = $1 } END {
        if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

measure() {
    local label=$1 i
    shift
    : >"$work/a"
    : >"$work/b"
    for ((i = 0; i < rounds; i++)); do
        # Alternate which goes first, so that neither always runs warm.
        if ((i % 2)); then
            time_loop "$floor" "$@" >>"$work/b"
            time_loop "$program" "$@" >>"$work/a" || true
        else
            time_loop "$program" "$@" >>"$work/a" || true
            time_loop "$floor" "$@" >>"$work/b"
        fi
    done
    local a b
    a=$(median <"$work/a")
    b=$(median <"$work/b")
    awk -v l="$label" -v a="$a" -v b="$b" -v n="$runs" 'BEGIN {
        printf "%-16s test %6.3f s   empty main %6.3f s   ratio %.3f\n",
            l, a, b, a / b }'
}

echo "$runs runs per loop, median of $rounds rounds, LANG=$LANG"
measure "test x" x
measure "test -f FILE" -f "$work/file"
measure "test 1 -lt 2" 1 -lt 2
