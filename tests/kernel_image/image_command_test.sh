#!/usr/bin/env bash
# `make image` as a user runs it, in the build tree BUILD_DIR.
#
#   image_command_test.sh ROOT same KERNEL REFERENCE OUT
#       the image built around KERNEL, given REFERENCE's version text, is byte for byte REFERENCE
#       (the build's own image of that kernel)
#   image_command_test.sh ROOT version KERNEL OUT RELEASE
#       the version text is VERSION's, whole; without VERSION it names the kernel file, the
#       builder and the date (SOURCE_DATE_EPOCH), and not the build's release RELEASE; the
#       longest text the image holds is taken whole; a text of more than one line, or longer
#       than the image holds, is refused with one line
#   image_command_test.sh ROOT refused DEFECT_DIR
#       each kernel of DEFECT_DIR/manifest, and a kernel that does not exist, is refused with
#       one line, "FILE: message", and no image stands at OUT afterwards, not even the one that
#       stood there before
set -uo pipefail
root=$1 mode=$2
shift 2

make_image() {
    make -s --no-print-directory -C "$root" image KERNEL="$1" OUT="$2"
}

# The image's version text (at kernel_version + 0x200).
version_of() {
    local version_offset
    version_offset=$(od -An -tu2 -j $((0x20e)) -N2 "$1" | tr -d ' ')
    dd if="$1" bs=1 skip=$((version_offset + 0x200)) count=4096 2>/dev/null | tr '\0' '\n' |
        head -n 1
}

case "$mode" in
same)
    kernel=$1 reference=$2 out=$3
    text=$(version_of "$reference")
    [[ -n "$text" ]] || { echo "no version text in $reference"; exit 1; }
    VERSION=$text make_image "$kernel" "$out" || { echo "make image failed"; exit 1; }
    cmp "$out" "$reference" || { echo "$out differs from $reference"; exit 1; }
    echo "image around $kernel is $reference byte for byte"
    ;;
version)
    kernel=$1 out=$2 release=$3 failures=0
    # As a make variable, with the characters a shell or make might take for their own.
    given='my kernel 1.0 (ann@box) #7 "quoted"; `x` & more'
    make -s --no-print-directory -C "$root" image KERNEL="$kernel" OUT="$out" VERSION="$given" \
        >/dev/null || { echo "make image failed"; exit 1; }
    text=$(version_of "$out")
    if [[ "$text" != "$given" ]]; then
        echo "FAIL given text: got \"$text\""; failures=$((failures + 1))
    fi
    env -u VERSION SOURCE_DATE_EPOCH=1800000000 make -s --no-print-directory -C "$root" image \
        KERNEL="$kernel" OUT="$out" >/dev/null || { echo "make image failed"; exit 1; }
    text=$(version_of "$out")
    want="$(basename "$kernel") ($(id -un)@$(uname -n)) Fri Jan 15 08:00:00 UTC 2027"
    if [[ "$text" != "$want" || "$text" == *"$release"* ]]; then
        echo "FAIL default text: got \"$text\", want \"$want\""; failures=$((failures + 1))
    fi
    # The longest text the image holds: 2815 characters fill the .compat page after its list.
    longest=$(printf 'v%.0s' {1..2815})
    if ! VERSION=$longest make_image "$kernel" "$out" >/dev/null 2>"$out.stderr"; then
        echo "FAIL 2815 characters: refused with"; cat "$out.stderr"; failures=$((failures + 1))
    elif [[ "$(version_of "$out")" != "$longest" ]]; then
        echo "FAIL 2815 characters: not read back whole"; failures=$((failures + 1))
    fi
    # Texts refused with one line, and no image at OUT: the script's own check (two lines) and
    # the image assembler's, a later step, for one character more.
    refusals=(
        "two lines"$'\t'$'two\nlines'$'\t'"VERSION: the version text must be one line"
        "2816 characters"$'\t'"${longest}v"$'\t'"VERSION: the version text is 2816 bytes; the image holds at most 2815"
    )
    for row in "${refusals[@]}"; do
        IFS=$'\t' read -r -d '' what text message <<<"$row" || true
        message=${message%$'\n'}
        echo stale >"$out"
        if VERSION=$text make_image "$kernel" "$out" >/dev/null 2>"$out.stderr"; then
            echo "FAIL $what: accepted"; failures=$((failures + 1))
            continue
        fi
        mapfile -t lines < <(grep -Ev '^make(\[[0-9]+\])?: \*\*\*' "$out.stderr")
        if [[ ${#lines[@]} -ne 1 || "${lines[0]}" != "$message"* || -e "$out" ]]; then
            echo "FAIL $what: refused with"; cat "$out.stderr"; failures=$((failures + 1))
        fi
    done
    [[ $failures -eq 0 ]] && echo "version texts as given and as built"
    exit $((failures > 0))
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
    done < <(cat "$dir/manifest"
             # No file is written for this one.
             printf '%s\t%s\n' no_such_kernel "no such file")
    [[ $cases -gt 0 ]] || { echo "no cases in $dir/manifest"; exit 1; }
    exit $((failures > 0))
    ;;
*)
    echo "unknown mode $mode" >&2
    exit 2
    ;;
esac
