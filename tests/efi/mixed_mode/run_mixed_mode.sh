#!/usr/bin/env bash
# Runs the mixed-mode test program in the emulator.
#   run_mixed_mode.sh BIN LOG EXIT [--expect TEXT] [emulator arguments...]
# Passes when the emulator exits with EXIT (isa-debug-exit gives (v << 1) | 1: 33 for the
# program's pass value 0x10, 65 for the stand-in's "PE entry refused" 0x20) and, for 33, the
# stub's log line came through the 32-bit console; --expect names a further line of the log.
set -uo pipefail
bin=$1 log=$2 want=$3
shift 3
expect=
if [[ ${1:-} == --expect ]]; then
    expect=$2
    shift 2
fi
rm -f "$log"
timeout 30 qemu-system-x86_64 -kernel "$bin" -m 128 -display none -nic none -no-reboot \
    -serial "file:$log" -device isa-debug-exit,iobase=0xf4,iosize=0x04 "$@"
status=$?
cat "$log"
if [[ $status -ne $want ]]; then
    echo "emulator exit status $status, expected $want"
    exit 1
fi
if [[ $want -eq 33 ]] && ! grep -qF $'EFI stub: ERROR: hello from mixed mode 32\r' "$log"; then
    echo "the log line did not come through the 32-bit console"
    exit 1
fi
if [[ -n $expect ]] && ! grep -qF "$expect" "$log"; then
    echo "missing from the log: $expect"
    exit 1
fi
exit 0
