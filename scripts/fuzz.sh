#!/usr/bin/env bash
# Builds the libFuzzer targets in tests/fuzz with clang (address and undefined-behaviour
# sanitizers) and runs them.
#   scripts/fuzz.sh smoke            every target for a short bounded time (what `make test` does)
#   scripts/fuzz.sh run TARGET [SECS] one target for longer, corpus kept in build/fuzz/corpus/TARGET
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/build/fuzz"
mode="${1:-smoke}"
CC=clang CXX=clang++ cmake -S "$root/tests/fuzz" -B "$build" -G Ninja >/dev/null
ninja -C "$build"
targets=$(find "$build" -maxdepth 2 -type f -name 'fuzz_*' -perm -u+x | sort)
run_one() {
    local bin="$1" secs="$2" name
    name="$(basename "$bin")"
    mkdir -p "$build/corpus/$name"
    seeds="$root/tests/fuzz/$(basename "$(dirname "$bin")")/seeds"
    args=("$build/corpus/$name")
    [[ -d "$seeds" ]] && args+=("$seeds")
    echo "fuzz: $name for ${secs}s"
    "$bin" -max_total_time="$secs" -rss_limit_mb=2048 -print_final_stats=0 \
        -artifact_prefix="$build/$name-" "${args[@]}" \
        > "$build/$name.log" 2>&1 || { tail -50 "$build/$name.log"; return 1; }
}
case "$mode" in
    smoke) for t in $targets; do run_one "$t" "${FUZZ_SECONDS:-20}"; done ;;
    run)   run_one "$build/$2/fuzz_$2" "${3:-600}" ;;
    *) echo "usage: $0 smoke | run TARGET [SECONDS]" >&2; exit 2 ;;
esac
