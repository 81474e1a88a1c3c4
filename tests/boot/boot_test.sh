#!/usr/bin/env bash
# One emulator boot of the image, judged from its exit status and its serial transcript.
#
#   boot_test.sh --image FILE --log FILE [--append TEXT] [--initrd FILE] [--mem MIB]
#                [--cpu MODEL] [--timeout S] [--exit N] [--expect TEXT]... [--reject TEXT]...
#                [--field KEY=VALUE]... [--at-least KEY=VALUE]... [--check-report] [--in-place]
#                [--copy-of FILE]
#                [--modules LIST] [--qemu ARG]...
#
# --exit N        required exit status of the emulator: the demo kernel's pass value is 99
#                 ((0x31 << 1) | 1 through isa-debug-exit); 124 means the boot stopped (a halt
#                 in the setup or the entry code) and the timeout ended it.
# --expect TEXT   a line of the transcript that must contain TEXT (fixed string)
# --reject TEXT   TEXT must not appear anywhere in the transcript
# --field K=V     the kernel's report must have the line K=V (V=@FILE: the value is FILE's text;
#                 or one of the forms of report_values.sh, such as a file's size or CRC-32)
# --at-least K=V  the kernel's report has K, and its value is at least the number V
# --copy-of FILE  the running copy sits where the entry code must put it for the image FILE:
#                 payload at output + init_size - (image size) + payload_offset, and the kernel
#                 receives that init_size (never less than FILE's own)
# --in-place      the payload in the running copy starts inside the range the decompressed
#                 image is written to: the decoder really works in place
# --modules LIST  pass LIST as the emulator's -initrd instead of the --initrd file (a multiboot
#                 loader's modules); --initrd then only names the RAM disk to compare with
# --check-report  compare the report with what the emulator was given: the command line, the
#                 usable memory, and (with "nokaslr") the kernel at the output address that the
#                 decompressor announced
# With --initrd, a boot that reaches the kernel (exit 99) must hand it a RAM disk of that file's
# size and CRC-32.
set -uo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/qemu_common.sh"
source "$(dirname "${BASH_SOURCE[0]}")/report_values.sh"

image= log= append= initrd= modules= mem=256 cpu= timeout_s=30 want_exit=99 check_report=0 in_place=0 copy_of=
expects=() rejects=() fields=() extra=() minimums=()
while [[ $# -gt 0 ]]; do
    case "$1" in
        --at-least) minimums+=("$2"); shift 2 ;;
        --modules) modules=$2; shift 2 ;;
        --check-report) check_report=1; shift ;;
        --in-place) in_place=1; shift ;;
        --copy-of) copy_of=$2; shift 2 ;;
        *) qemu_common_option "$@" || { echo "boot_test: unknown option $1" >&2; exit 2; }
           shift "$qemu_shift" ;;
    esac
done
[[ -n "$image" && -n "$log" ]] || { echo "boot_test: --image and --log are required" >&2; exit 2; }

args=(-kernel "$image")
[[ -n "$append" ]] && args+=(-append "$append")
if [[ -n "$modules" ]]; then
    args+=(-initrd "$modules")
elif [[ -n "$initrd" ]]; then
    args+=(-initrd "$initrd")
fi
qemu_boot pc "${args[@]}"
qemu_check_transcript

# The value of KEY in the kernel's report.
report() { sed -n "s/^$1=//p" "$log" | head -n1; }
for kv in "${fields[@]}"; do
    key=${kv%%=*} want=${kv#*=}
    want=$(report_value "$want")
    [[ "$want" == @* ]] && want=$(cat "${want#@}")
    got=$(report "$key")
    [[ "$got" == "$want" ]] || fail "report $key='$got', wanted '$want'"
done

for kv in "${minimums[@]}"; do
    key=${kv%%=*} want=${kv#*=} got=$(report "${kv%%=*}")
    [[ -n "$got" ]] && (( got >= want )) || fail "report $key='$got', wanted at least $want"
done
if [[ -n "$initrd" && "$want_exit" == 99 ]]; then
    for form in size crc32; do
        want=$(report_value "@$form:$initrd")
        [[ "$(report "ramdisk_$form")" == "$want" ]] ||
            fail "RAM disk $form '$(report "ramdisk_$form")', the file's is $want"
    done
fi
if [[ $check_report == 1 ]]; then
    [[ "$(report verdict_pass)" == 0x1 ]] || fail "the kernel's own checks failed"
    [[ "$(report cmdline)" == "$append" ]] || fail "command line '$(report cmdline)', given '$append'"
    # The BIOS keeps the low 640 KiB partly and the top of memory for its tables: usable memory
    # lies within 1 MiB of what the emulator was given.
    usable=$(( $(report e820_usable_bytes) ))
    given=$(( mem * 1024 * 1024 ))
    (( usable <= given && usable >= given - 1024 * 1024 )) ||
        fail "E820 usable bytes $usable, emulator given $given"
    # Without "nokaslr" the placement may move the kernel away from the output address.
    if [[ " $append " == *" nokaslr "* ]]; then
        output=$(sed -n 's/^output: //p' "$log" | head -n1)
        [[ -n "$output" && -n "$(report phys_load)" ]] && (( $(report phys_load) == output )) ||
            fail "kernel at $(report phys_load), decompressor's output address ${output:-unknown}"
    fi
    [[ "$(report header_magic)" == 0x53726448 ]] || fail "boot_params header magic"
fi

# A line "LABEL: 0x..." of the decompressor's transcript, as a number.
transcript() { local v; v=$(sed -n "s/^$1: //p" "$log" | head -n1); echo $(( ${v:-0} )); }
if [[ $in_place == 1 ]]; then
    input=$(transcript input_data) output=$(transcript output) output_len=$(transcript output_len)
    (( input > output && input < output + output_len )) ||
        fail "payload at $input is not inside the output range $output + $output_len"
fi

if [[ -n "$copy_of" ]]; then
    u32() { od -An -tu4 -j "$2" -N4 "$1" | tr -d ' '; }
    pm=$(( ($(od -An -tu1 -j 497 -N1 "$copy_of" | tr -d ' ') + 1) * 512 ))
    image_size=$(( $(u32 "$copy_of" $((0x58 + 0x38))) - pm ))
    init_size=$(u32 "$copy_of" $((0x260)))
    # The kernel receives the init_size the copy was placed by: the loader's, or the image's
    # own where the loader's is smaller, so that the placement guarded the whole copy.
    if [[ -n "$(report init_size)" ]]; then
        (( $(report init_size) >= init_size )) ||
            fail "kernel received init_size $(report init_size), below the image's $init_size"
        init_size=$(( $(report init_size) ))
    fi
    want=$(( $(transcript output) + init_size - image_size + $(u32 "$copy_of" $((0x248))) ))
    (( $(transcript input_data) == want )) ||
        fail "payload of the running copy at $(transcript input_data), wanted $want"
fi

if [[ $failures -gt 0 ]]; then
    echo "$failures check(s) failed"
    exit 1
fi
echo "PASS"
