#!/usr/bin/env bash
# Builds the libFuzzer targets in tests/fuzz with clang (address and undefined-behaviour
# sanitizers) and runs them.
#   scripts/fuzz.sh smoke                     every target for FUZZ_SECONDS (default 8) each,
#                                             seeds replayed first (what `make test` does)
#   scripts/fuzz.sh run TARGET|all [SECS] [JOBS] [OPTION...]
#                                             one target or every one, SECS each (default 600),
#                                             on JOBS processes (libFuzzer's fork mode), with
#                                             further libFuzzer OPTIONs (-use_value_profile=1);
#                                             the corpus grows in build/fuzz/corpus/TARGET
#   scripts/fuzz.sh coverage TARGET [FILE...] the target rebuilt with coverage, run over its
#                                             seeds and corpus, and the line coverage of the
#                                             given sources (default: all) reported
#   scripts/fuzz.sh list                      the targets' names
# Each run ends with one line: the inputs executed and the result.
# A crash leaves its input as build/fuzz/TARGET-crash-*; keep it, once mended, as a seed in
# tests/fuzz/TARGET/seeds.
# The builds use every core unless NINJA_JOBS says how many jobs.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${FUZZ_BUILD_DIR:-$root/build/fuzz}"
mode="${1:-smoke}"

configure() {  # configure <build dir> [cmake options...]
    local dir="$1"
    shift
    CC=clang CXX=clang++ cmake -S "$root/tests/fuzz" -B "$dir" -G Ninja "$@" >/dev/null
    ninja -C "$dir" ${NINJA_JOBS:+-j "$NINJA_JOBS"} >"$dir/build.log" 2>&1 || {
        cat "$dir/build.log"
        return 1
    }
}
targets() { find "$root/tests/fuzz" -mindepth 2 -maxdepth 2 -name CMakeLists.txt -printf '%h\n' |
    xargs -n1 basename | sort; }

run_one() {  # run_one <target> <seconds> <jobs> [libFuzzer options...]
    local name="$1" secs="$2" jobs="$3"
    shift 3
    local bin="$build/$name/fuzz_$name" seeds="$root/tests/fuzz/$name/seeds"
    mkdir -p "$build/corpus/$name"
    local args=("$build/corpus/$name")
    [[ -d "$seeds" ]] && args+=("$seeds")
    local par=() opts=()
    [[ "$jobs" -gt 1 ]] && par=(-fork="$jobs" -ignore_crashes=0)
    # A target's own libFuzzer options (a larger -max_len, say), one or more on a line.
    [[ -f "$root/tests/fuzz/$name/options" ]] && read -ra opts < "$root/tests/fuzz/$name/options"
    echo "fuzz: $name for ${secs}s on $jobs process(es)${*:+ with $*}"
    local status=0 started="$build/$name.started"
    touch "$started"
    "$bin" -max_total_time="$secs" -rss_limit_mb=2048 -timeout=30 -print_final_stats=1 \
        -artifact_prefix="$build/$name-" "${opts[@]}" "${par[@]}" "$@" "${args[@]}" \
        >"$build/$name.log" 2>&1 || status=$?
    ((status == 0)) || tail -60 "$build/$name.log"
    summary "$name" "$status" "$started"
    rm -f "$started"
    return $((status != 0))
}

summary() {  # summary <target> <exit status> <file older than this run's findings>
    local name="$1" status="$2" started="$3" log="$build/$1.log" runs result
    # One process prints its final count; in fork mode the parent prints none, but each of its
    # status lines adds up the counts the finished workers' logs reported.
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
    [[ -n "$runs" ]] || runs=$(sed -n 's/^#\([0-9][0-9]*\): cov:.*/\1/p' "$log" | tail -1)
    if ((status == 0)); then
        result="nothing found"
    else
        local found=()
        mapfile -t found < <(find "$build" -maxdepth 1 -name "$name-*" -type f -newer "$started" | sort)
        result="failed (exit status $status)"
        ((${#found[@]} == 0)) || result+=", ${#found[@]} input(s) kept: ${found[0]}$( ((${#found[@]} > 1)) && echo " ...")"
        result+="; log $log"
    fi
    echo "fuzz: $name: ${runs:-no} inputs executed, $result"
}

case "$mode" in
    list) targets ;;
    smoke)
        configure "$build"
        status=0
        for t in $(targets); do run_one "$t" "${FUZZ_SECONDS:-8}" 1 || status=1; done
        exit $status ;;
    run)
        configure "$build"
        what="${2:?target or all}"
        secs="${3:-600}" jobs="${4:-1}"
        shift $(($# < 4 ? $# : 4))
        [[ "$what" == all ]] && what="$(targets)"
        status=0
        for t in $what; do run_one "$t" "$secs" "$jobs" "$@" || status=1; done
        exit $status ;;
    coverage)
        name="${2:?target}"
        shift 2
        cov="$build-coverage"
        mkdir -p "$cov"
        configure "$cov" -DFUZZ_COVERAGE=ON
        bin="$cov/$name/fuzz_$name"
        inputs=()
        for d in "$root/tests/fuzz/$name/seeds" "$build/corpus/$name"; do
            [[ -d "$d" ]] && inputs+=("$d")
        done
        rm -f "$cov/$name.profraw"
        LLVM_PROFILE_FILE="$cov/$name.profraw" "$bin" -runs=0 "${inputs[@]}" >"$cov/$name.log" 2>&1
        llvm-profdata merge -sparse "$cov/$name.profraw" -o "$cov/$name.profdata"
        files=()
        for f in "$@"; do files+=("$root/$f"); done
        # With sources named: each of their functions, so the ones a target is for show up.
        show=()
        [[ ${#files[@]} -gt 0 ]] && show=(-show-functions)
        llvm-cov report "$bin" -instr-profile="$cov/$name.profdata" -Xdemangler=c++filt \
            "${show[@]}" "${files[@]}" ;;
    *) echo "usage: $0 smoke | run TARGET|all [SECONDS] [JOBS] [OPTION...] | coverage TARGET [FILE...] | list" >&2
       exit 2 ;;
esac
