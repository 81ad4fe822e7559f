#!/usr/bin/env bash
# Counts the instructions that `test x` costs from start to exit, against an
# empty C main built and linked with the same flags (bench/empty_main.c),
# and prints both counts and their ratio. Fails when the ratio exceeds the
# limit or the program needs any library but the C library.
#
# usage: bench/startup.sh [PROGRAM [FLOOR]]
#   (defaults build/release/bin/test and build/release/bench/empty_main)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
program=${1:-$root/build/release/bin/test}
baseline=${2:-$root/build/release/bench/empty_main}
limit=1.05

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Instructions executed by one run of the command given, as callgrind
# counts them over the whole process.
count_instructions() {
    local out="$work/callgrind.out"
    rm -f "$out"
    if ! valgrind --tool=callgrind --callgrind-out-file="$out" "$@" \
        >/dev/null 2>"$work/valgrind.log"; then
        echo "startup: $* failed under valgrind" >&2
        cat "$work/valgrind.log" >&2
        return 1
    fi
    local n
    n=$(sed -n 's/^summary: *\([0-9][0-9]*\).*/\1/p' "$out")
    case "$n" in
    "") n=$(sed -n 's/^totals: *\([0-9][0-9]*\).*/\1/p' "$out") ;;
    esac
    case "$n" in
    "" | *[!0-9]*)
        echo "startup: no instruction count in callgrind's output" >&2
        return 1
        ;;
    esac
    echo "$n"
}

# Libraries a program needs besides the C library and the dynamic loader.
foreign_libraries() {
    readelf -d "$1" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' |
        grep -v -e '^libc\.so\.' -e '^ld-linux' || true
}

status=0
for p in "$program" "$baseline"; do
    extra=$(foreign_libraries "$p")
    case "$extra" in
    "") ;;
    *)
        echo "startup: $p needs $extra" >&2
        status=1
        ;;
    esac
    case "$(ldd "$p")" in
    *libstdc++*)
        echo "startup: $p loads the C++ runtime library" >&2
        status=1
        ;;
    esac
done

program_count=$(count_instructions "$program" x)
baseline_count=$(count_instructions "$baseline")
ratio=$(awk -v a="$program_count" -v b="$baseline_count" \
    'BEGIN { printf "%.3f", a / b }')

echo "test x:     $program_count instructions"
echo "empty main: $baseline_count instructions"
echo "ratio:      $ratio (limit $limit)"
echo "libraries of test: $(readelf -d "$program" |
    sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | tr '\n' ' ')"
# Eager binding costs the empty main next to nothing but binds every
# function test imports before main, several hundred instructions each.
case "$(readelf -d "$program")" in
*BIND_NOW* | *"Flags: NOW"*)
    echo "eager binding: $(nm -D --undefined-only "$program" | grep -c ' U ') imported functions bound at start"
    ;;
esac

if awk -v r="$ratio" -v l="$limit" 'BEGIN { exit !(r > l) }'; then
    echo "startup: ratio above $limit" >&2
    status=1
fi
exit $status
