# Sourced by the emulator boot tests: the options every boot test takes, one run of the emulator
# with COM1 captured, and the judgement of its exit status and transcript lines.
#
# The sourcing script declares, with its own defaults: image log append initrd mem cpu timeout_s
# want_exit, and the arrays expects rejects fields extra.

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# qemu_common_option ARGS...: takes the option at the front of ARGS when it is one every boot test
# knows and sets qemu_shift to the number of words it used; fails for any other option.
qemu_common_option() {
    case "$1" in
        --image) image=$2; qemu_shift=2 ;;
        --log) log=$2; qemu_shift=2 ;;
        --append) append=$2; qemu_shift=2 ;;
        --initrd) initrd=$2; qemu_shift=2 ;;
        --mem) mem=$2; qemu_shift=2 ;;
        --cpu) cpu=$2; qemu_shift=2 ;;
        --timeout) timeout_s=$2; qemu_shift=2 ;;
        --exit) want_exit=$2; qemu_shift=2 ;;
        --expect) expects+=("$2"); qemu_shift=2 ;;
        --reject) rejects+=("$2"); qemu_shift=2 ;;
        --field) fields+=("$2"); qemu_shift=2 ;;
        --qemu) extra+=("$2"); qemu_shift=2 ;;
        *) return 1 ;;
    esac
}

# qemu_boot [--strip-escapes] MACHINE ARGS...: boots machine MACHINE with $mem MiB, the exit
# device at port 0xf4, the given ARGS, then -cpu $cpu (when set) and the --qemu words, for at
# most $timeout_s seconds. The transcript lands in $log without CRs (and, with --strip-escapes,
# without the ANSI escapes a firmware console writes); status is the emulator's exit status.
qemu_boot() {
    local strip=0
    [[ "$1" == --strip-escapes ]] && { strip=1; shift; }
    local machine=$1
    shift
    local args=(-machine "$machine" -m "$mem" -display none -monitor none -nic none -no-reboot
                -serial "file:$log.raw" -device isa-debug-exit,iobase=0xf4,iosize=0x04 "$@")
    [[ -n "$cpu" ]] && args+=(-cpu "$cpu")
    args+=("${extra[@]}")

    rm -f "$log.raw" "$log"
    timeout "$timeout_s" qemu-system-x86_64 "${args[@]}"
    status=$?
    if [[ $strip == 1 ]]; then
        sed 's/\x1b\[[0-9;?]*[a-zA-Z]//g' "$log.raw" 2>/dev/null | tr -d '\r' > "$log"
    else
        tr -d '\r' < "$log.raw" > "$log" 2>/dev/null
    fi
    rm -f "$log.raw"

    echo "--- serial transcript ($log) ---"
    cat "$log"
    echo "--- emulator exit status $status ---"
}

# The exit status is $want_exit, every --expect text stands in the transcript and no --reject
# text does.
qemu_check_transcript() {
    local text
    [[ "$status" == "$want_exit" ]] || fail "exit status $status, wanted $want_exit"
    for text in "${expects[@]}"; do
        grep -qF -- "$text" "$log" || fail "missing from the transcript: '$text'"
    done
    for text in "${rejects[@]}"; do
        grep -qF -- "$text" "$log" && fail "should not be in the transcript: '$text'"
    done
}
