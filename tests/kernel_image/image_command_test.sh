#!/usr/bin/env bash
# `make image` as a user runs it, in the build tree BUILD_DIR.
#
#   image_command_test.sh ROOT same KERNEL REFERENCE OUT
#       the image built around KERNEL is byte for byte REFERENCE (the build's own image of that
#       kernel); the build date is taken from REFERENCE's version text
#   image_command_test.sh ROOT refused DEFECT_DIR
#       each kernel of DEFECT_DIR/manifest is refused with one line, "FILE: message", and no
#       image stands at OUT afterwards, not even the one that stood there before
set -uo pipefail
root=$1 mode=$2
shift 2

make_image() {
    make -s --no-print-directory -C "$root" image KERNEL="$1" OUT="$2"
}

# The build date in the image's version text (at kernel_version + 0x200), in seconds.
build_date_of() {
    local version_offset text
    version_offset=$(od -An -tu2 -j $((0x20e)) -N2 "$1" | tr -d ' ')
    text=$(dd if="$1" bs=1 skip=$((version_offset + 0x200)) count=256 2>/dev/null | tr '\0' '\n' |
        head -n 1)
    date -u -d "${text##*PREEMPT_DYNAMIC }" +%s
}

case "$mode" in
same)
    kernel=$1 reference=$2 out=$3
    epoch=$(build_date_of "$reference") || { echo "no build date in $reference"; exit 1; }
    SOURCE_DATE_EPOCH=$epoch make_image "$kernel" "$out" || { echo "make image failed"; exit 1; }
    cmp "$out" "$reference" || { echo "$out differs from $reference"; exit 1; }
    echo "image around $kernel is $reference byte for byte"
    ;;
refused)
    dir=$1 failures=0 cases=0
    while IFS=$'\t' read -r name message; do
        cases=$((cases + 1))
        kernel="$dir/$name.elf" out="$dir/$name.image"
        echo stale >"$out"
        make_image "$kernel" "$out" >"$dir/$name.stdout" 2>"$dir/$name.stderr"
        status=$?
        # Lines of the command's own, without make's closing "Error 1" line.
        mapfile -t lines < <(grep -Ev '^make(\[[0-9]+\])?: \*\*\*' "$dir/$name.stderr")
        if [[ $status -eq 0 ]]; then
            echo "FAIL $name: accepted"; failures=$((failures + 1))
        elif [[ ${#lines[@]} -ne 1 || "${lines[0]}" != "$kernel: $message"* ]]; then
            echo "FAIL $name: expected one line starting \"$kernel: $message\", got:"
            cat "$dir/$name.stderr"; failures=$((failures + 1))
        elif [[ -e "$out" ]]; then
            echo "FAIL $name: an image stands at $out"; failures=$((failures + 1))
        else
            echo "ok   $name: ${lines[0]}"
        fi
    done <"$dir/manifest"
    [[ $cases -gt 0 ]] || { echo "no cases in $dir/manifest"; exit 1; }
    exit $((failures > 0))
    ;;
*)
    echo "unknown mode $mode" >&2
    exit 2
    ;;
esac
