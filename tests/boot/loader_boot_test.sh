#!/usr/bin/env bash
# One boot of the image through a real boot loader, installed from its Debian package, judged by
# the emulator's exit status, the serial transcript and the demo kernel's report.
#
#   loader_boot_test.sh --loader NAME --image FILE --log FILE [--append TEXT] [--initrd FILE]
#                       [--mem MIB] [--timeout S] [--exit N] [--expect TEXT]... [--reject TEXT]...
#                       [--field KEY=VALUE]... [--qemu ARG]...
#
# NAME is one of the loaders of qemu_loader_disk (qemu_common.sh), which lays out the disk and
# knows what the loader adds to the command line. Besides the --field lines, a boot that reaches
# the kernel (exit 99) must report:
# - the kernel's own verdict, pass;
# - the command line exactly as the loader was given it, with only the loader's own additions;
# - the RAM disk with --initrd's size and CRC-32, or, without --initrd, no RAM disk at all;
# - the firmware the loader ran on: no firmware signature under SeaBIOS, "EL64" or "EL32" under
#   OVMF x64 or ia32, and the Secure Boot state such a firmware has: 0 (no firmware told it)
#   under SeaBIOS, 2 (disabled) under OVMF without enrolled keys;
# - a clean page: sentinel 0 and no stale keyboard flags, whatever bytes the loader copied in,
#   and under UEFI firmware no BIOS disk records.
set -uo pipefail
here="$(dirname "${BASH_SOURCE[0]}")"
source "$here/qemu_common.sh"

loader= image= log= append= initrd= mem=512 cpu= timeout_s=90 want_exit=99
expects=() rejects=() fields=() extra=()
while [[ $# -gt 0 ]]; do
    case "$1" in
        --loader) loader=$2; shift 2 ;;
        *) qemu_common_option "$@" || { echo "loader_boot_test: unknown option $1" >&2; exit 2; }
           shift "$qemu_shift" ;;
    esac
done
[[ -n "$loader" && -n "$image" && -n "$log" ]] ||
    { echo "loader_boot_test: --loader, --image and --log are required" >&2; exit 2; }

work=$(mktemp -d "${log}.XXXXXX")
trap 'rm -rf "$work"' EXIT
qemu_loader_disk "$loader" "$work" || exit 2
# Loaders and firmware write their menus and messages with ANSI escapes and CR LF line ends.
qemu_boot --strip-escapes "$loader_machine" "${loader_args[@]}"
qemu_check_transcript

# The value of KEY in the kernel's report.
report() { sed -n "s/^$1=//p" "$log" | head -n1; }
want() { [[ "$(report "$1")" == "$2" ]] || fail "report $1='$(report "$1")', wanted '$2'"; }

for kv in "${fields[@]}"; do
    want "${kv%%=*}" "${kv#*=}"
done
if [[ "$want_exit" == 99 ]]; then
    want verdict_pass 0x1
    want cmdline "$loader_cmdline"
    if [[ -n "$initrd" ]]; then
        want ramdisk_size "$(printf '0x%x' "$(stat -c %s "$initrd")")"
        # gzip's trailer carries the CRC-32 of its input, little-endian.
        crc=$(gzip -c < "$initrd" | tail -c8 | head -c4 | od -An -tx4 | tr -d ' \n')
        want ramdisk_crc32 "$(printf '0x%x' "0x$crc")"
    else
        want ramdisk_addr 0x0
        want ramdisk_size 0x0
    fi
    case "$loader_firmware" in
        bios) want loader_signature 0x0; want secure_boot_mode 0x0 ;;
        ovmf64) want loader_signature 0x34364c45; want secure_boot_mode 0x2 ;;
        ovmf32) want loader_signature 0x32334c45; want secure_boot_mode 0x2 ;;
    esac
    # No BIOS disk probe runs under UEFI firmware: no disk records, whatever bytes were copied.
    if [[ "$loader_firmware" != bios ]]; then
        want disk_info_count 0x0
        want mbr_signature_count 0x0
    fi
    want sentinel_byte 0x0
    want keyboard_flags 0x0
fi

if [[ $failures -gt 0 ]]; then
    echo "$failures check(s) failed"
    exit 1
fi
echo "PASS"
