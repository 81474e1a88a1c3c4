#!/usr/bin/env bash
# Builds boot-image around a kernel proper:
#   make image KERNEL=path/to/kernel.elf [OUT=path] [VERSION="text"]
#
# The kernel takes the demo kernel's road (tools/kernel_image.cmake) in the build tree BUILD_DIR
# (default build/main, configured when it is not yet). Its requirements are checked first: a
# kernel the image cannot carry gets one line, "KERNEL: what is wrong", and no image; so does one
# whose decompressed image, measured while it is built, exceeds what the boot accepts. OUT
# (default: boot-image in the build tree's kernel-image folder) is removed before anything else,
# so that after a refusal or a failed build no image stands there.
# VERSION (a make or environment variable) is the image's version text, what `file` and boot
# menus show; without it the text names the kernel file, who built the image, where and when:
# "kernel.elf (user@host) Thu Dec 17 20:00:00 UTC 2026". SOURCE_DATE_EPOCH pins that date.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${BUILD_DIR:-$root/build/main}"
kernel="${1:-}"
if [[ -z "$kernel" ]]; then
    echo "usage: make image KERNEL=path/to/kernel.elf [OUT=path] [VERSION=\"text\"]" >&2
    exit 2
fi
out="${2:-$build/kernel-image/boot-image}"
if [[ "$out" -ef "$kernel" ]]; then
    echo "$out: the image would overwrite the kernel" >&2
    exit 1
fi
rm -f -- "$out"
if [[ ! -f "$kernel" ]]; then
    echo "$kernel: no such file" >&2
    exit 1
fi

version="${VERSION:-}"
if [[ -z "$version" ]]; then
    date_options=()
    if [[ -n "${SOURCE_DATE_EPOCH:-}" ]]; then date_options=(-d "@$SOURCE_DATE_EPOCH"); fi
    version="$(basename -- "$kernel") ($(id -un 2>/dev/null || echo builder)@$(uname -n))"
    version+=" $(date -u "${date_options[@]}" '+%a %b %e %H:%M:%S UTC %Y')"
elif [[ "$version" == *[[:cntrl:]]* ]]; then
    echo "VERSION: the version text must be one line without control characters" >&2
    exit 1
fi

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
# payload is not built again. The image file is always assembled anew, with this run's version
# text.
stage="$build/kernel-image"
mkdir -p "$stage"
cmp -s -- "$kernel" "$stage/kernel.elf" || cp -- "$kernel" "$stage/kernel.elf"
printf '%s\n' "$version" >"$stage/version-text"
rm -f -- "$stage/boot-image"
if ! ninja -C "$build" kernel_image >"$log" 2>&1; then
    # A refusal of a later step (the decompressed image's size, the version text's room) is one
    # line of its own, given for the user's file or for VERSION; any other failure shows the
    # whole build log.
    refusals="$(grep -E "^($stage/kernel.elf|mkimage): " "$log" || true)"
    if [[ -n "$refusals" ]]; then
        refusals="${refusals//"mkimage: $stage/version-text: "/"VERSION: "}"
        printf '%s\n' "${refusals//"$stage/kernel.elf: "/"$kernel: "}" >&2
    else
        cat "$log" >&2
    fi
    exit 1
fi
cat "$log"
if [[ ! "$out" -ef "$stage/boot-image" ]]; then
    cp -- "$stage/boot-image" "$out.tmp$$"
    mv -- "$out.tmp$$" "$out"
fi
echo "boot-image around $kernel: $out"
