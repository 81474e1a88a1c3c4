#!/usr/bin/env bash
# The main job: build, then run each step in scripts/run.d in order (boot the image in QEMU with
# the demo kernel, then load the modules in the stand-in kernel).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
bash "$root/scripts/install-deps.sh"
bash "$root/scripts/build.sh"
export BUILD_DIR="${BUILD_DIR:-$root/build/main}"
for step in "$root"/scripts/run.d/*.sh; do
    [[ -e "$step" ]] || continue
    echo "=== $(basename "$step" .sh) ==="
    bash "$step"
done
