#!/usr/bin/env bash
# Loads the dummy module with three devices into the stand-in kernel, sends packets through
# each device and prints their statistics, then unloads it.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${BUILD_DIR:-$root/build/main}"
"$build/platform/kernel/kmodrun" --packets 8 "$build/kmod/dummy.ko" numdummies=3
