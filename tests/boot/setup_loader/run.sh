#!/usr/bin/env bash
# Boots the setup through the old-style boot-sector loader (loader.S) and judges the
# stand-in's report (standin.S) and the setup's own lines on COM1.
#
#   run.sh LOADER_BIN STANDIN_BIN BOOT_IMAGE SETUP_ELF WORK_DIR heap|noheap
#
# noheap: the loader announces no heap; heap: a heap ending at 0xfe00 (loader built with
# WITH_HEAP).
set -uo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../qemu_common.sh"
loader=$1 standin=$2 image=$3 setup_elf=$4 dir=$5 mode=$6
# The loader's setup segment, as a linear address.
if [[ $mode == heap ]]; then base=$((0x80000)); else base=$((0x90000)); fi
disk=$dir/old_loader_disk_$mode.img
log=$dir/old_loader_$mode.log

# LBA 0 the loader, LBA 1-40 the image's boot sector and 39 setup sectors, LBA 41-42 the
# stand-in.
{ cat "$loader"; head -c $((40 * 512)) "$image"; cat "$standin"; } > "$disk"
truncate -s $((43 * 512)) "$disk"

mem=64 cpu= timeout_s=20 extra=()
qemu_boot pc -drive "file=$disk,format=raw,if=ide,snapshot=on"

[[ $status == 99 ]] || fail "exit status $status, wanted 99 (the stand-in's pass)"
expect_line() { grep -qxF -- "$1" "$log" || fail "missing line: '$1'"; }

# "debug" reached the setup through the old command-line protocol, at 0x9000:0x7000.
# "debug" reached the setup through the old command-line protocol, at offset 0x7000 of the
# setup segment.
expect_line "early console in setup code"
expect_line "$(printf 'standin.cmd_line_ptr=0x%08x' $((base + 0x7000)))"
# The loader's hook ran in place of the setup's own interrupt and NMI masking.
expect_line "standin.hook_mark=0x0000005a"
# The hand-over: EAX the entry, every other general register but ESI and ESP zero.
expect_line "standin.eax=0x00020000"
expect_line "standin.other_registers=0x00000000"

# SS differed from DS, so the setup made its own stack in the setup segment; the stand-in
# sees it as a linear address, a little below the stack end.
esp=$(sed -n 's/^standin.esp=//p' "$log")
stack_within() {
    local lo=$((base + $1 - 1024)) hi=$((base + $1))
    [[ -n "$esp" ]] && (( esp > lo && esp <= hi )) ||
        fail "stack pointer ${esp:-none} outside the setup's own stack ($lo, $hi]"
}
if [[ $mode == noheap ]]; then
    expect_line "WARNING: Ancient bootloader, some functionality may be limited!"
    # No heap: no MBR sector buffer, so no signatures, although the disk has a boot signature.
    expect_line "standin.loadflags=0x00000001"
    expect_line "standin.mbr_signature_count=0x00000000"
    # Stack end: 1 KiB above setup_end.
    setup_end=$(nm "$setup_elf" | awk '$3 == "setup_end" { print $1 }')
    if [[ -z "$setup_end" ]]; then
        fail "no setup_end in $setup_elf"
    else
        stack_within $((0x$setup_end + 1024))
    fi
else
    grep -qF "Ancient bootloader" "$log" && fail "warned of an ancient loader despite the heap"
    # The heap holds the sector buffer: the disk's boot sector (this loader) is signed.
    expect_line "standin.loadflags=0x00000081"
    expect_line "standin.mbr_signature_count=0x00000001"
    # Stack end: 0xfe00 + 1 KiB wraps to 0, which becomes 0xfffc.
    stack_within $((0xfffc))
fi

if (( failures )); then
    echo "$failures check(s) failed"
    exit 1
fi
echo PASS
