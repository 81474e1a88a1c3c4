#!/usr/bin/env bash
# Boots the setup through the old-style boot-sector loader (loader.S) and judges the
# stand-in's report (standin.S) and the setup's own lines on COM1.
#
#   run.sh LOADER_BIN STANDIN_BIN BOOT_IMAGE SETUP_ELF WORK_DIR
set -uo pipefail
loader=$1 standin=$2 image=$3 setup_elf=$4 dir=$5
disk=$dir/old_loader_disk.img
log=$dir/old_loader.log

# LBA 0 the loader, LBA 1-40 the image's boot sector and 39 setup sectors, LBA 41-42 the
# stand-in.
{ cat "$loader"; head -c $((40 * 512)) "$image"; cat "$standin"; } > "$disk"
truncate -s $((43 * 512)) "$disk"

rm -f "$log.raw" "$log"
timeout 20 qemu-system-x86_64 -machine pc -m 64 -display none -monitor none -nic none \
    -no-reboot -serial "file:$log.raw" -device isa-debug-exit,iobase=0xf4,iosize=0x04 \
    -drive "file=$disk,format=raw,if=ide,snapshot=on"
status=$?
tr -d '\r' < "$log.raw" > "$log"
rm -f "$log.raw"
echo "--- serial transcript ($log) ---"
cat "$log"
echo "--- emulator exit status $status ---"

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
[[ $status == 99 ]] || fail "exit status $status, wanted 99 (the stand-in's pass)"
expect_line() { grep -qxF -- "$1" "$log" || fail "missing line: '$1'"; }

# "debug" reached the setup through the old command-line protocol, at 0x9000:0x7000.
expect_line "early console in setup code"
expect_line "WARNING: Ancient bootloader, some functionality may be limited!"
expect_line "standin.cmd_line_ptr=0x00097000"
# The loader's hook ran in place of the setup's own interrupt and NMI masking.
expect_line "standin.hook_mark=0x0000005a"
# The hand-over: EAX the entry, every other general register but ESI and ESP zero.
expect_line "standin.eax=0x00020000"
expect_line "standin.other_registers=0x00000000"
# No heap: no MBR sector buffer, so no signatures, although the disk has a boot signature.
expect_line "standin.loadflags=0x00000001"
expect_line "standin.mbr_signature_count=0x00000000"

# SS differed from DS, so the setup made its own stack: 1 KiB above setup_end, in the setup
# segment (0x9000), and the stand-in sees it as a linear address.
setup_end=$(nm "$setup_elf" | awk '$3 == "setup_end" { print $1 }')
esp=$(sed -n 's/^standin.esp=//p' "$log")
if [[ -z "$setup_end" || -z "$esp" ]]; then
    fail "no setup_end in $setup_elf or no stack pointer in the report"
else
    lo=$((0x90000 + 0x$setup_end)) hi=$((0x90000 + 0x$setup_end + 1024))
    (( esp > lo && esp <= hi )) ||
        fail "stack pointer $esp outside the setup's own stack ($lo, $hi]"
fi

if (( failures )); then
    echo "$failures check(s) failed"
    exit 1
fi
echo PASS
