#!/usr/bin/env bash
# Boots boot-image in the emulator (SeaBIOS and its boot-protocol loader) with the demo kernel
# and a small RAM disk. The serial console shows the setup's and the decompressor's messages and
# then the kernel's report of what it received; the kernel leaves the emulator through
# isa-debug-exit, where exit status 99 ((0x31 << 1) | 1) is its pass.
set -uo pipefail
build="${BUILD_DIR:-$(cd "$(dirname "$0")/../.." && pwd)/build/main}"
image="$build/boot-image"
[[ -f "$image" ]] || { echo "boot: $image is missing; build first" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
seq 1 20000 > "$work/initrd.img"
append="earlyprintk=serial,ttyS0,115200 console=ttyS0 debug"

echo "boot: qemu-system-x86_64 -kernel $image -append \"$append\" -initrd initrd.img"
timeout 60 qemu-system-x86_64 -machine pc -m 256 -display none -monitor none -nic none \
    -no-reboot -serial stdio -device isa-debug-exit,iobase=0xf4,iosize=0x04 \
    -kernel "$image" -append "$append" -initrd "$work/initrd.img" | tr -d '\r'
status=${PIPESTATUS[0]}
if [[ $status == 99 ]]; then
    echo "boot: the demo kernel passed its checks (emulator exit status 99)"
else
    echo "boot: FAILED (emulator exit status $status)"
    exit 1
fi
