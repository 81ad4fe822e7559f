#!/usr/bin/env bash
# What the locale costs a one-file `install -m 644 a b`, the call that
# build systems make once per file: instructions (callgrind, the whole
# process) and wall time of 1,000 runs in a shell loop, each under
# LANG=C.UTF-8 against LANG=C, alternating over several rounds. Prints
# both and their ratios; fails when the instruction ratio exceeds the
# limit.
#
# usage: bench/install_locale.sh [INSTALL [ROUNDS]]
#   (defaults build/release/bin/install, 7)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
program=$(realpath "${1:-$root/build/release/bin/install}")
rounds=${2:-7}
runs=1000
limit=1.05

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
head -c 4096 /dev/urandom >"$work/a"
cd "$work"
unset LC_ALL LC_CTYPE LC_MESSAGES LANGUAGE

# Instructions of one run under LANG=$1, as callgrind counts them.
count_instructions() {
    rm -f b callgrind.out
    if ! LANG=$1 valgrind --tool=callgrind --callgrind-out-file=callgrind.out \
        "$program" -m 644 a b >/dev/null 2>valgrind.log; then
        echo "install_locale: the run failed under valgrind" >&2
        cat valgrind.log >&2
        return 1
    fi
    local n
    n=$(sed -n 's/^summary: *\([0-9][0-9]*\).*/\1/p' callgrind.out)
    case "$n" in
    "") n=$(sed -n 's/^totals: *\([0-9][0-9]*\).*/\1/p' callgrind.out) ;;
    esac
    case "$n" in
    "" | *[!0-9]*)
        echo "install_locale: no instruction count in callgrind's output" >&2
        return 1
        ;;
    esac
    echo "$n"
}

# Seconds (wall clock) of RUNS runs under LANG=$1.
time_loop() {
    local TIMEFORMAT=%R i
    export LANG=$1
    { time for ((i = 0; i < runs; i++)); do
        "$program" -m 644 a b
    done; } 2>&1 >/dev/null
}

median() {
    sort -n | awk '{ v[NR] = $1 } END {
        if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

utf8=$(count_instructions C.UTF-8)
plain=$(count_instructions C)
ratio=$(awk -v a="$utf8" -v b="$plain" 'BEGIN { printf "%.3f", a / b }')

: >utf8.times
: >plain.times
for ((i = 0; i < rounds; i++)); do
    # Alternate which goes first, so that neither always runs warm.
    if ((i % 2)); then
        time_loop C >>plain.times
        time_loop C.UTF-8 >>utf8.times
    else
        time_loop C.UTF-8 >>utf8.times
        time_loop C >>plain.times
    fi
done
utf8_time=$(median <utf8.times)
plain_time=$(median <plain.times)
time_ratio=$(awk -v a="$utf8_time" -v b="$plain_time" \
    'BEGIN { printf "%.3f", a / b }')

echo "install -m 644 a b, one 4 KiB file"
echo "  instructions under C.UTF-8: $utf8"
echo "  instructions under C:       $plain"
echo "  ratio C.UTF-8 / C:          $ratio (limit $limit)"
echo "  $runs runs, median of $rounds rounds: C.UTF-8 ${utf8_time} s," \
    "C ${plain_time} s, ratio $time_ratio"
if awk -v r="$ratio" -v l="$limit" 'BEGIN { exit !(r > l) }'; then
    echo "install_locale: ratio above $limit" >&2
    exit 1
fi
