#!/usr/bin/env bash
# Builds boot-image around a kernel proper:  make image KERNEL=path/to/kernel.elf [OUT=path]
#
# The kernel takes the demo kernel's road (tools/kernel_image.cmake) in the build tree BUILD_DIR
# (default build/main, configured when it is not yet). Its requirements are checked first: a
# kernel the image cannot carry gets one line, "KERNEL: what is wrong", and no image. OUT
# (default: boot-image in the build tree's kernel-image folder) is removed before anything else,
# so that after a refusal or a failed build no image stands there. SOURCE_DATE_EPOCH pins the
# build date in the image's version text.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${BUILD_DIR:-$root/build/main}"
kernel="${1:-}"
if [[ -z "$kernel" ]]; then
    echo "usage: make image KERNEL=path/to/kernel.elf [OUT=path]" >&2
    exit 2
fi
out="${2:-$build/kernel-image/boot-image}"
if [[ ! -f "$kernel" ]]; then
    echo "$kernel: no such file" >&2
    exit 1
fi
if [[ "$out" -ef "$kernel" ]]; then
    echo "$out: the image would overwrite the kernel" >&2
    exit 1
fi
rm -f -- "$out"

if [[ ! -f "$build/build.ninja" ]]; then
    werror=OFF
    if [[ "${CI:-}" == "true" ]]; then werror=ON; fi
    cmake -S "$root" -B "$build" -G Ninja -DBOOT_WERROR="$werror" >/dev/null
fi
log="$(mktemp)"
trap 'rm -f "$log"' EXIT
if ! ninja -C "$build" kernel_check >"$log" 2>&1; then
    cat "$log" >&2
    exit 1
fi
"$build/tools/kernel_check" "$kernel"

# The build reads the kernel from a fixed place; an unchanged kernel is not copied, so that its
# payload is not built again. The image file is always assembled anew: its version text carries
# the build date.
stage="$build/kernel-image"
mkdir -p "$stage"
cmp -s -- "$kernel" "$stage/kernel.elf" || cp -- "$kernel" "$stage/kernel.elf"
rm -f -- "$stage/boot-image"
ninja -C "$build" kernel_image
if [[ ! "$out" -ef "$stage/boot-image" ]]; then
    cp -- "$stage/boot-image" "$out.tmp$$"
    mv -- "$out.tmp$$" "$out"
fi
echo "boot-image around $kernel: $out"
