#!/usr/bin/env bash
# Boots of the image judged on where the kernel proper landed. Runs boot_test.sh RUNS times with
# the given options (each boot must pass its own checks), then reads every boot's transcript and
# the demo kernel's report:
#
#   placement_boot.sh --boot-test FILE --log FILE [--runs N] [--phys-min A] [--phys-end B]
#                     [--phys A] [--avoid A:B] [--moved] -- <boot_test.sh options>
#
# Always: the kernel [phys_load, phys_load + needed_size) lies inside one usable E820 record,
# phys_load is 2 MiB aligned (16 MiB when placement chose it), the virtual base lies in the
# kernel mapping area at a 16 MiB step with the whole kernel below 1 GiB, and the command line
# and the RAM disk (when one is given) reached the kernel unchanged, so the chosen slot kept
# clear of both.
# --phys-min A / --phys-end B   every boot's kernel lies in [A, B)
# --phys A                      every boot's kernel is at A
# --avoid A:B                   no boot's kernel overlaps [A, B)
# --moved                       at least one boot put the kernel somewhere other than the default
#                               (physical 0x1000000, virtual 0xffffffff81000000)
set -uo pipefail

boot_test= log= runs=1 phys_min= phys_end= phys_exact= avoid= moved=0
while [[ $# -gt 0 ]]; do
    case "$1" in
        --boot-test) boot_test=$2; shift 2 ;;
        --log) log=$2; shift 2 ;;
        --runs) runs=$2; shift 2 ;;
        --phys-min) phys_min=$2; shift 2 ;;
        --phys-end) phys_end=$2; shift 2 ;;
        --phys) phys_exact=$2; shift 2 ;;
        --avoid) avoid=$2; shift 2 ;;
        --moved) moved=1; shift ;;
        --) shift; break ;;
        *) echo "placement_boot: unknown option $1" >&2; exit 2 ;;
    esac
done
[[ -n "$boot_test" && -n "$log" ]] || { echo "placement_boot: --boot-test and --log are required" >&2; exit 2; }

# What the emulator was given, for the comparison with the report.
append= initrd=
args=("$@")
for ((i = 0; i < ${#args[@]}; i++)); do
    case "${args[i]}" in
        --append) append=${args[i + 1]} ;;
        --initrd) initrd=${args[i + 1]} ;;
    esac
done

failures=0
fail() { echo "FAIL (boot $run): $*"; failures=$((failures + 1)); }

KERNEL_MAP_BASE=$((0xffffffff80000000))
SLOT=$((0x1000000))
DEFAULT_PHYS=$((0x1000000))
DEFAULT_VIRT=$((0xffffffff81000000))
any_moved=0
for ((run = 1; run <= runs; run++)); do
    this_log=$log.$run
    bash "$boot_test" --log "$this_log" "$@" || fail "the boot itself failed"
    report() { sed -n "s/^$1=//p" "$this_log" | head -n1; }
    phys=$(report phys_load) virt=$(report virt_load)
    needed=$(sed -n 's/^needed_size: //p' "$this_log" | head -n1)
    if [[ -z "$phys" || -z "$virt" || -z "$needed" ]]; then
        fail "no load addresses or needed size in the transcript"
        continue
    fi
    phys=$((phys)) needed=$((needed))
    # Bash arithmetic is signed 64-bit: the virtual address's offset from the mapping base is
    # small and positive either way.
    voff=$(( virt - KERNEL_MAP_BASE ))
    printf 'boot %d: phys_load=0x%x virt_base=0x%x needed_size=0x%x\n' "$run" "$phys" "$voff" "$needed"

    (( phys % 0x200000 == 0 )) || fail "phys_load not 2 MiB aligned"
    if grep -qF "Physical KASLR using" "$this_log"; then
        (( phys % SLOT == 0 )) || fail "a chosen phys_load off a 16 MiB boundary"
    fi
    (( voff % SLOT == 0 && voff >= SLOT && voff + needed <= 0x40000000 )) ||
        fail "virtual base outside the kernel mapping area"

    inside=0
    count=$(( $(report e820_count) ))
    for ((i = 0; i < count && i < 128; i++)); do
        start=$(( $(report "e820.$i.start") )) size=$(( $(report "e820.$i.size") ))
        type=$(( $(report "e820.$i.type") ))
        (( type == 1 && phys >= start && phys + needed <= start + size )) && inside=1
    done
    (( inside )) || fail "kernel [phys_load, +needed_size) not inside usable RAM"

    [[ "$(report cmdline)" == "$append" ]] || fail "command line '$(report cmdline)', given '$append'"
    if [[ -n "$initrd" ]]; then
        crc=$(gzip -c < "$initrd" | tail -c8 | head -c4 | od -An -tx4 | tr -d ' \n')
        [[ "$(report ramdisk_crc32)" == "$(printf '0x%x' "0x$crc")" ]] ||
            fail "RAM disk CRC-32 $(report ramdisk_crc32), file has 0x$crc"
    fi
    [[ -n "$phys_min" ]] && { (( phys >= phys_min )) || fail "phys_load below $phys_min"; }
    [[ -n "$phys_end" ]] && { (( phys + needed <= phys_end )) || fail "kernel reaches past $phys_end"; }
    [[ -n "$phys_exact" ]] && { (( phys == phys_exact )) || fail "phys_load not $phys_exact"; }
    if [[ -n "$avoid" ]]; then
        (( phys + needed <= ${avoid%%:*} || phys >= ${avoid#*:} )) ||
            fail "kernel overlaps [${avoid%%:*}, ${avoid#*:})"
    fi
    (( phys != DEFAULT_PHYS || virt != DEFAULT_VIRT )) && any_moved=1
done

run=all
(( moved == 0 || any_moved == 1 )) || fail "no boot moved the kernel from its default place"
if (( failures )); then
    echo "$failures placement check(s) failed"
    exit 1
fi
echo "placement checks passed"
