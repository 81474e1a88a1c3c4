#!/usr/bin/env bash
# One emulator boot of the image under UEFI firmware (OVMF), judged from the emulator's exit
# status, the serial transcript (the firmware copies its console there, so the stub's messages
# show) and the demo kernel's key=value report.
#
#   efi_boot_test.sh --image FILE --log FILE --code FD --vars FD [--machine M] [--mem MIB]
#                    [--cpu MODEL] [--append TEXT] [--initrd FILE] [--fat-options TEXT]
#                    [--fat-launcher FILE] [--timeout S] [--exit N] [--expect TEXT]... [--reject TEXT]...
#                    [--field KEY=VALUE]... [--qemu ARG]...
#
# --code/--vars   firmware code and variable store; the store is copied fresh for every run
# --fat-options   start the image from a FAT drive as an EFI application: the firmware's shell
#                 runs startup.nsh, which starts it with these load options (initrd= names
#                 files on that drive; --initrd FILE is copied there as initrd.img)
# --fat-launcher  with --fat-options: the shell starts FILE (as launcher.efi) with the options
#                 instead, which starts \boot.efi itself
# Without --fat-options the emulator's own loader starts the image (-kernel/-append/-initrd).
# --exit N        required exit status (default 99, the demo kernel's pass: it judges what the
#                 firmware road handed over; 97 when that verdict fails); 124 a timeout
# --field K=V     the kernel's report must have the line K=V (V may be one of the forms of
#                 tests/boot/report_values.sh: a given file's size, CRC-32 or SHA-256, ...)
set -uo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../boot/qemu_common.sh"
source "$(dirname "${BASH_SOURCE[0]}")/../boot/report_values.sh"

image= log= code= vars= machine=pc mem=512 cpu= append= initrd= fat_options= timeout_s=60
want_exit=99 fat=0 launcher=
expects=() rejects=() fields=() extra=()
while [[ $# -gt 0 ]]; do
    case "$1" in
        --code) code=$2; shift 2 ;;
        --vars) vars=$2; shift 2 ;;
        --machine) machine=$2; shift 2 ;;
        --fat-options) fat_options=$2; fat=1; shift 2 ;;
        --fat-launcher) launcher=$2; shift 2 ;;
        *) qemu_common_option "$@" || { echo "efi_boot_test: unknown option $1" >&2; exit 2; }
           shift "$qemu_shift" ;;
    esac
done
[[ -n "$image" && -n "$log" && -n "$code" && -n "$vars" ]] ||
    { echo "efi_boot_test: --image, --log, --code and --vars are required" >&2; exit 2; }

work=$(mktemp -d "${log}.XXXXXX")
trap 'rm -rf "$work"' EXIT
cp "$vars" "$work/vars.fd"

args=(-drive "if=pflash,format=raw,unit=0,readonly=on,file=$code"
      -drive "if=pflash,format=raw,unit=1,file=$work/vars.fd")
if [[ $fat == 1 ]]; then
    mkdir "$work/fat"
    cp "$image" "$work/fat/boot.efi"
    [[ -n "$initrd" ]] && cp "$initrd" "$work/fat/initrd.img"
    program=boot.efi
    if [[ -n "$launcher" ]]; then
        cp "$launcher" "$work/fat/launcher.efi"
        program=launcher.efi
    fi
    # A program that returns to the shell ends the run: the shell powers the machine off.
    # The shell reads a script as single bytes, or as UTF-16 after a byte-order mark: options
    # beyond ASCII (given in UTF-8 here) go in UTF-16.
    script=$(printf 'fs0:\r\n\\%s %s\r\nreset -s\r' "$program" "$fat_options")$'\n'
    if LC_ALL=C grep -q '[^ -~]' <<< "$fat_options"; then
        { printf '\xff\xfe'; printf '%s' "$script" | iconv -f UTF-8 -t UTF-16LE; } \
            > "$work/fat/startup.nsh"
    else
        printf '%s' "$script" > "$work/fat/startup.nsh"
    fi
    args+=(-drive "format=raw,file=fat:rw:$work/fat")
else
    args+=(-kernel "$image")
    [[ -n "$append" ]] && args+=(-append "$append")
    [[ -n "$initrd" ]] && args+=(-initrd "$initrd")
fi
# The firmware's console carries ANSI escapes and CR LF line ends.
qemu_boot --strip-escapes "$machine" "${args[@]}"
qemu_check_transcript
for kv in "${fields[@]}"; do
    key=${kv%%=*}
    value=$(report_value "${kv#*=}")
    grep -qxF -- "$key=$value" "$log" ||
        fail "report line '$key=$value' missing (got: $(grep -m1 "^$key=" "$log"))"
done
[[ $failures == 0 ]] && echo "PASS" || echo "$failures failure(s)"
exit $(( failures > 0 ))
