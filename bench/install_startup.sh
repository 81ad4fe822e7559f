#!/usr/bin/env bash
# Instructions (callgrind, the whole process) of a one-file
# `install -m 644 a b`, the call that build systems make once per file,
# for each program given, and each one's ratio to the first: what a
# change costs every run at start-up, for instance linking a library
# against loading it when needed.
#
# usage: bench/install_startup.sh INSTALL [INSTALL...]
set -euo pipefail

programs=()
for program in "$@"; do
    programs+=("$(realpath "$program")")
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
head -c 4096 /dev/urandom >"$work/a"
cd "$work"

first=""
for program in "${programs[@]}"; do
    rm -f b callgrind.out
    if ! LANG=C valgrind --tool=callgrind --callgrind-out-file=callgrind.out \
        "$program" -m 644 a b >/dev/null 2>valgrind.log; then
        echo "install_startup: $program failed under valgrind" >&2
        cat valgrind.log >&2
        exit 1
    fi
    n=$(sed -n 's/^summary: *\([0-9][0-9]*\).*/\1/p;s/^totals: *\([0-9][0-9]*\).*/\1/p' \
        callgrind.out | head -n 1)
    case "$n" in
    "" | *[!0-9]*)
        echo "install_startup: no instruction count for $program" >&2
        exit 1
        ;;
    esac
    first=${first:-$n}
    printf '%12s instructions, %s of the first: %s\n' "$n" \
        "$(awk -v a="$n" -v b="$first" 'BEGIN { printf "%.3f", a / b }')" \
        "$program"
done
